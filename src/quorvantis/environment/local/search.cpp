#include "quorvantis/base/expected.hpp"
#include "quorvantis/environment/local_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/environment/local/io.hpp"
#include "quorvantis/environment/path.hpp"

namespace quorvantis::environment::search {

namespace fs = std::filesystem;
using local_io::Fd;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

std::mutex hook_mutex;
std::function<void()> after_read_hook;

void run_after_read_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = after_read_hook;
  }
  if (hook) hook();
}

// The whole of a small file relative to `dir` (AT_FDCWD for a host path), or empty.
std::string read_small_file(int dir, const char* name) {
  Fd fd(::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  auto bytes = local_io::read_up_to(fd.get(), 16 * 1024 * 1024);
  return bytes ? std::move(*bytes) : std::string();
}

gitignore::Gitignore rules_at(int dir, const char* name) { return gitignore::Gitignore::parse(read_small_file(dir, name)); }

std::string home_directory() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

// "~/x" against HOME.
std::string expand_home(std::string text) {
  if (text.starts_with("~/")) return home_directory() + text.substr(1);
  return text;
}

// core.excludesFile from the user's git configuration (the [core] section of ~/.gitconfig or
// $XDG_CONFIG_HOME/git/config), if set.
std::optional<std::string> configured_excludes_file(const fs::path& config) {
  std::ifstream in(config);
  std::string line;
  bool core = false;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    std::string_view text = base::trim_white_space(line);
    if (text.starts_with('[')) {
      std::string section(text.substr(1, text.find(']') - 1));
      for (auto& c : section) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      core = section == "core";
      continue;
    }
    if (!core) continue;
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(base::trim_white_space(text.substr(0, eq)));
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != "excludesfile") continue;
    std::string value(base::trim_white_space(text.substr(eq + 1)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    found = expand_home(value);
  }
  return found;
}

fs::path xdg_config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return xdg;
  return fs::path(home_directory()) / ".config";
}

// The path of `inner` below `outer` with a trailing "/", or "" when they are equal.
std::string lead_below(const fs::path& outer, const fs::path& inner) {
  std::string lead = inner.lexically_relative(outer).generic_string();
  if (lead == ".") return "";
  return lead + "/";
}

}  // namespace

fs::path global_excludes_path() {
  const fs::path xdg = xdg_config_home();
  if (auto configured = configured_excludes_file(fs::path(home_directory()) / ".gitconfig")) return *configured;
  if (auto configured = configured_excludes_file(xdg / "git" / "config")) return *configured;
  return xdg / "git" / "ignore";
}

LocalSearchWalker local_search_walk_builder(fs::path root, bool include_hidden, bool include_ignored) {
  return LocalSearchWalker(std::move(root), include_hidden, include_ignored);
}

void LocalSearchWalker::load_outer_rules() {
  levels_.clear();
  outer_.clear();
  if (include_ignored_) return;
  // The ignore files of the root's parents, outermost first, and the enclosing repository.
  std::optional<fs::path> repository;
  std::vector<fs::path> parents;
  for (fs::path p = root_.parent_path(); ; p = p.parent_path()) {
    parents.push_back(p);
    if (p == p.parent_path()) break;
  }
  struct stat status {};
  for (fs::path p = root_; ; p = p.parent_path()) {
    if (::lstat((p / ".git").c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      repository = p;
      break;
    }
    if (p == p.parent_path()) break;
  }
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    IgnoreLevel level{lead_below(*it, root_), 0, rules_at(AT_FDCWD, (*it / ".ignore").c_str()),
                      rules_at(AT_FDCWD, (*it / ".gitignore").c_str())};
    if (!level.ignore_file.empty() || !level.gitignore_file.empty()) levels_.push_back(std::move(level));
  }
  const fs::path top = repository.value_or(root_);
  const std::string lead = lead_below(top, root_);
  if (repository) {
    IgnoreLevel exclude{lead, 0, {}, rules_at(AT_FDCWD, (top / ".git" / "info" / "exclude").c_str())};
    if (!exclude.gitignore_file.empty()) outer_.push_back(std::move(exclude));
  }
  IgnoreLevel global{lead, 0, {}, rules_at(AT_FDCWD, global_excludes_path().c_str())};
  if (!global.gitignore_file.empty()) outer_.push_back(std::move(global));
}

EnvironmentResult<bool> LocalSearchWalker::ignored(std::string_view relative, bool is_dir) const {
  if (include_ignored_) return false;
  auto seen_from = [&](const IgnoreLevel& level) { return level.lead + std::string(relative.substr(level.strip)); };
  // The first rule set with an opinion decides; one that cannot tell is a walk error.
  auto decide = [&](const gitignore::Gitignore& rules,
                    const IgnoreLevel& level) -> std::optional<EnvironmentResult<bool>> {
    const auto match = rules.matched(seen_from(level), is_dir);
    if (!match) return EnvironmentResult<bool>(std::unexpect, EnvironmentError::provider_failed(match.error()));
    if (*match == gitignore::Match::none) return std::nullopt;
    return *match == gitignore::Match::ignore;
  };
  // ".ignore" files outrank ".gitignore" files; deeper files outrank shallower ones.
  for (auto member : {&IgnoreLevel::ignore_file, &IgnoreLevel::gitignore_file}) {
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      const auto& rules = (*it).*member;
      if (rules.empty()) continue;
      if (auto decided = decide(rules, *it)) return std::move(*decided);
    }
  }
  for (const auto& level : outer_) {
    if (auto decided = decide(level.gitignore_file, level)) return std::move(*decided);
  }
  return false;
}

EnvironmentResult<void> LocalSearchWalker::walk(Fd root_fd, const Visit& visit) {
  load_outer_rules();
  struct stat status {};
  if (::fstat(root_fd.get(), &status) != 0) {
    return std::unexpected(EnvironmentError::provider_failed(local_io::os_error_text(errno)));
  }
  WalkEntry root{"", S_ISDIR(status.st_mode) ? EntryKind::directory
                     : S_ISREG(status.st_mode) ? EntryKind::file
                                               : EntryKind::other,
                 root_fd.get(), ""};
  if (!visit(root)) return {};
  if (root.kind != EntryKind::directory) return {};
  auto walked = walk_dir(root_fd.get(), "", visit);
  if (!walked) return base::forward_error(std::move(walked));
  return {};
}

EnvironmentResult<bool> LocalSearchWalker::walk_dir(int dir_fd, const std::string& prefix, const Visit& visit) {
  // Read the whole directory first, in the file system's order.
  std::vector<std::pair<std::string, unsigned char>> entries;
  {
    const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return std::unexpected(EnvironmentError::provider_failed(local_io::os_error_text(errno)));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), &::closedir);
    if (!dir) {
      ::close(listing);
      return std::unexpected(EnvironmentError::provider_failed(local_io::os_error_text(errno)));
    }
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(EnvironmentError::provider_failed(local_io::os_error_text(errno)));
        break;
      }
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      entries.emplace_back(entry->d_name, entry->d_type);
    }
  }
  run_after_read_hook();

  bool pushed = false;
  if (!include_ignored_) {
    IgnoreLevel level{"", prefix.size(), rules_at(dir_fd, ".ignore"), rules_at(dir_fd, ".gitignore")};
    if (!level.ignore_file.empty() || !level.gitignore_file.empty()) {
      levels_.push_back(std::move(level));
      pushed = true;
    }
  }
  struct Pop {
    std::vector<IgnoreLevel>& levels;
    bool pushed;
    ~Pop() {
      if (pushed) levels.pop_back();
    }
  } pop{levels_, pushed};

  for (const auto& [name, type] : entries) {
    EntryKind kind = EntryKind::other;
    switch (type) {
      case DT_REG: kind = EntryKind::file; break;
      case DT_DIR: kind = EntryKind::directory; break;
      case DT_LNK: kind = EntryKind::link; break;
      case DT_UNKNOWN: {
        struct stat status {};
        if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
          // Removed since the directory was read (a build running beside us): passed over.
          if (errno == ENOENT) continue;
          return std::unexpected(EnvironmentError::provider_failed(local_io::os_error_text(errno)));
        }
        kind = S_ISREG(status.st_mode)   ? EntryKind::file
               : S_ISDIR(status.st_mode) ? EntryKind::directory
               : S_ISLNK(status.st_mode) ? EntryKind::link
                                         : EntryKind::other;
        break;
      }
      default: break;
    }
    const std::string relative = prefix + name;
    const bool is_dir = kind == EntryKind::directory;
    if (!include_hidden_) {
      const bool agents_file = relative == ".agents" && !is_dir;
      if (agents_file || !path::include_path(relative, false)) continue;
    }
    auto hidden = ignored(relative, is_dir);
    if (!hidden) return base::forward_error(std::move(hidden));
    if (*hidden) continue;
    if (!is_dir) {
      if (!visit(WalkEntry{relative, kind, dir_fd, name.c_str()})) return false;
      continue;
    }
    // Opened before it is reported, so a directory removed since the read is passed over.
    Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      if (errno == ENOENT) continue;
      return std::unexpected(EnvironmentError::provider_failed(local_io::os_error_text(errno)));
    }
    if (!visit(WalkEntry{relative, kind, dir_fd, name.c_str()})) return false;
    auto more = walk_dir(sub.get(), relative + "/", visit);
    if (!more) return more;
    if (!*more) return false;
  }
  return true;
}

// -- grep sink -------------------------------------------------------------------------------

bool LocalGrepSink::matched(std::uint64_t line_number, std::string_view bytes) {
  if (max_results_ > 0 && matches_.size() >= max_results_) return false;
  if (line_number == 0) line_number = 1;
  std::string text = base::utf8_lossy(bytes);
  FileGrepMatch match;
  match.path = path_;
  match.line_number = line_number;
  match.context_start_line = recent_lines_.empty() ? line_number : recent_lines_.front().first;
  for (const auto& [n, line] : recent_lines_) match.context += line;
  match.context += text;
  std::string_view trimmed = text;
  while (trimmed.ends_with('\n')) trimmed.remove_suffix(1);
  match.matching_line = std::string(trimmed);
  matches_.push_back(std::move(match));
  push_after_context_line(line_number, text);
  push_recent_line(line_number, text);
  if (context_lines_ > 0) pending_after_context_.emplace_back(matches_.size() - 1, line_number);
  return true;
}

bool LocalGrepSink::context(std::uint64_t line_number, std::string_view bytes, ContextKind kind) {
  if (line_number == 0) line_number = 1;
  const std::string text = base::utf8_lossy(bytes);
  if (kind != ContextKind::before) push_after_context_line(line_number, text);
  push_recent_line(line_number, text);
  return true;
}

void LocalGrepSink::push_recent_line(std::uint64_t line_number, const std::string& text) {
  if (context_lines_ == 0) return;
  recent_lines_.emplace_back(line_number, text);
  while (recent_lines_.size() > context_lines_) recent_lines_.pop_front();
}

void LocalGrepSink::push_after_context_line(std::uint64_t line_number, const std::string& text) {
  if (context_lines_ == 0 || pending_after_context_.empty()) return;
  auto distance = [&](std::uint64_t line) { return line_number > line ? line_number - line : 0; };
  std::erase_if(pending_after_context_, [&](const auto& p) { return distance(p.second) > context_lines_; });
  for (const auto& [index, line] : pending_after_context_) {
    if (line < line_number) matches_[index].context += text;
  }
  std::erase_if(pending_after_context_, [&](const auto& p) { return distance(p.second) >= context_lines_; });
}

// -- line searcher ---------------------------------------------------------------------------

namespace {

// UTF-16 (with its byte-order mark already removed) as UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  auto put = [&](std::uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const std::uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    put(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  if (i < bytes.size()) put(0xFFFD);
  return out;
}

class LineSearch {
 public:
  LineSearch(const base::Regex& regex, std::uint64_t context_lines, std::uint64_t max_matches, LocalGrepSink& sink)
      : regex_(regex), context_lines_(context_lines), max_matches_(max_matches), sink_(sink) {}

  // False once the search is over.
  bool line(std::string_view bytes) {
    ++number_;
    if (max_matches_ > 0 && found_ >= max_matches_) {
      if (after_left_ == 0) return false;
      --after_left_;
      sink_.context(number_, bytes, LocalGrepSink::ContextKind::after);
      return after_left_ > 0;
    }
    std::string_view body = bytes;
    if (body.ends_with('\n')) body.remove_suffix(1);
    auto hit = regex_.search(body);
    if (!hit) {
      engine_error_ = std::move(hit.error());
      return false;
    }
    if (*hit) {
      for (const auto& [n, text] : before_) sink_.context(n, text, LocalGrepSink::ContextKind::before);
      before_.clear();
      if (!sink_.matched(number_, bytes)) return false;
      ++found_;
      after_left_ = context_lines_;
      return !(max_matches_ > 0 && found_ >= max_matches_ && after_left_ == 0);
    }
    if (after_left_ > 0) {
      --after_left_;
      sink_.context(number_, bytes, LocalGrepSink::ContextKind::after);
      return true;
    }
    if (context_lines_ > 0) {
      before_.emplace_back(number_, std::string(bytes));
      while (before_.size() > context_lines_) before_.pop_front();
    }
    return true;
  }

  // Feeds bytes; false once the search is over (a NUL ends it too).
  bool feed(std::string_view bytes) {
    const std::size_t nul = bytes.find('\0');
    const bool last = nul != std::string_view::npos;
    if (last) bytes = bytes.substr(0, nul);
    std::size_t start = 0;
    for (std::size_t end = bytes.find('\n'); end != std::string_view::npos; end = bytes.find('\n', start)) {
      if (!partial_.empty()) {
        partial_.append(bytes.substr(start, end + 1 - start));
        const bool go_on = line(partial_);
        partial_.clear();
        if (!go_on) return false;
      } else if (!line(bytes.substr(start, end + 1 - start))) {
        return false;
      }
      start = end + 1;
    }
    partial_.append(bytes.substr(start));
    if (last) {
      finish();
      return false;
    }
    return true;
  }

  void finish() {
    if (!partial_.empty()) line(partial_);
    partial_.clear();
  }

  // The engine's text when it gave up on a line, which ended the search.
  std::optional<std::string>& engine_error() { return engine_error_; }

 private:
  const base::Regex& regex_;
  std::uint64_t context_lines_;
  std::uint64_t max_matches_;
  LocalGrepSink& sink_;
  std::uint64_t number_ = 0;
  std::uint64_t found_ = 0;
  std::uint64_t after_left_ = 0;
  std::deque<std::pair<std::uint64_t, std::string>> before_;
  std::string partial_;
  std::optional<std::string> engine_error_;
};

// Feeds the file's lines to the search until it is over; errno on a read error.
int feed_file_lines(int fd, LineSearch& search) {
  std::string buffer(kReadChunk, '\0');
  bool first = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    if (first) {
      first = false;
      const bool le = chunk.starts_with("\xFF\xFE");
      const bool be = chunk.starts_with("\xFE\xFF");
      if (le || be) {
        // UTF-16: decoded whole, then searched.
        std::string all(chunk.substr(2));
        auto rest = local_io::read_up_to(fd, UINT64_MAX);
        if (!rest) return rest.error();
        all += *rest;
        if (search.feed(utf16_to_utf8(all, be))) search.finish();
        return 0;
      }
      if (chunk.starts_with("\xEF\xBB\xBF")) chunk.remove_prefix(3);
    }
    if (!search.feed(chunk)) return 0;
  }
  search.finish();
  return 0;
}

}  // namespace

std::expected<int, std::string> search_file(int fd, const base::Regex& regex, std::uint64_t context_lines,
                                            std::uint64_t max_matches, LocalGrepSink& sink) {
  LineSearch search(regex, context_lines, max_matches, sink);
  const int read_error = feed_file_lines(fd, search);
  if (auto& error = search.engine_error()) return std::unexpected(std::move(*error));
  return read_error;
}

// The seam's setters: declared in local_provider_testing.hpp, so only test code can reach them.
namespace testing {
void set_after_read_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  after_read_hook = std::move(hook);
}
}  // namespace testing

}  // namespace quorvantis::environment::search
