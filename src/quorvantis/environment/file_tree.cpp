#include "quorvantis/environment/file_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/environment/local/fs.hpp"
#include "quorvantis/environment/local/io.hpp"
#include "quorvantis/environment/path.hpp"

namespace quorvantis::environment::file_tree {

namespace fs = std::filesystem;
using local_io::Fd;

namespace {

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

std::string_view last_segment(std::string_view p) {
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

bool hidden(std::string_view name) { return name.starts_with('.'); }

// ProviderFailed when a rule cannot tell.
EnvironmentResult<bool> ignores(const std::optional<gitignore::Gitignore>& matcher, std::string_view p, bool is_dir) {
  if (!matcher || matcher->empty()) return false;
  const auto match = matcher->matched(p, is_dir);
  if (!match) return std::unexpected(EnvironmentError::provider_failed(match.error()));
  return *match == gitignore::Match::ignore;
}

std::unexpected<EnvironmentError> failed(int error) {
  return std::unexpected(EnvironmentError::provider_failed(local_io::os_error_text(error)));
}

std::optional<gitignore::Gitignore> root_gitignore(int root_fd) {
  Fd fd(::openat(root_fd, ".gitignore", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto text = local_io::read_up_to(fd.get(), 16 * 1024 * 1024);
  if (!text) return std::nullopt;
  auto built = build_gitignore(".", *text);
  if (!built) return std::nullopt;
  return std::move(*built);
}

struct LocalListing {
  std::string_view logical_root;
  const FilePolicy& policy;
  const std::optional<gitignore::Gitignore>& matcher;
  std::uint32_t depth_limit;
  std::vector<std::string> lines;

  EnvironmentResult<void> append(int dir_fd, const std::string& display, std::uint32_t depth) {
    std::vector<std::string> names;
    {
      const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
      if (dir == nullptr) {
        const int error = errno;
        if (listing >= 0) ::close(listing);
        if (error == EACCES) {
          lines.push_back(display.empty() ? "(permission denied)" : display + "/ (permission denied)");
          return {};
        }
        return failed(error);
      }
      std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, &::closedir);
      for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
          if (errno == EACCES) continue;
          if (errno != 0) return failed(errno);
          break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
      }
    }
    run_after_read_hook();
    std::vector<std::pair<std::string, std::string>> dirs;  // display path, name
    std::vector<std::string> files;
    for (const auto& name : names) {
      const std::string entry_display =
          path::normalize_str_path(display.empty() ? base::utf8_lossy(name) : display + "/" + base::utf8_lossy(name));
      const std::string logical =
          logical_root.empty() ? entry_display : path::join_logical_path(logical_root, entry_display);
      if (!policy.permits(logical, AccessMode::read)) continue;
      struct stat status {};
      if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // Removed since the directory was read (a build running beside the agent): passed over.
        if (errno == ENOENT) continue;
        if (errno == EACCES) {
          lines.push_back(entry_display + " (permission denied)");
          continue;
        }
        return failed(errno);
      }
      if (S_ISREG(status.st_mode)) {
        files.push_back(entry_display);
      } else if (S_ISDIR(status.st_mode)) {
        dirs.emplace_back(entry_display, name);
      }
    }
    std::sort(dirs.begin(), dirs.end());
    std::sort(files.begin(), files.end());
    for (const auto& [entry_display, name] : dirs) {
      const std::string_view n = last_segment(entry_display);
      if (is_skipped_directory(n)) {
        lines.push_back(entry_display + "/ (skipped)");
        continue;
      }
      const bool agents = n == kShownHiddenDirectory;
      if (hidden(n) && !agents) continue;
      auto ignored = ignores(matcher, entry_display, true);
      if (!ignored) return base::forward_error(std::move(ignored));
      if (*ignored) {
        lines.push_back(entry_display + "/ (gitignored)");
        continue;
      }
      const std::uint32_t next = agents ? depth : depth + 1;
      if (next > depth_limit) continue;
      Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        if (errno == ENOENT) continue;
        if (errno == EACCES) {
          lines.push_back(entry_display + "/ (permission denied)");
          continue;
        }
        return failed(errno);
      }
      if (auto ok = append(sub.get(), entry_display, next); !ok) return ok;
    }
    for (const auto& entry_display : files) {
      const std::string_view n = last_segment(entry_display);
      if (hidden(n) && n != kShownHiddenFile) continue;
      auto ignored = ignores(matcher, entry_display, false);
      if (!ignored) return base::forward_error(std::move(ignored));
      if (*ignored) {
        lines.push_back(entry_display + " (gitignored)");
        continue;
      }
      lines.push_back(entry_display);
    }
    return {};
  }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

struct VirtualEntry {
  std::string path;
  bool is_dir = false;
};

struct VirtualListing {
  const std::map<std::string, std::vector<VirtualEntry>>& children;
  const std::optional<gitignore::Gitignore>& matcher;
  std::uint32_t depth_limit;
  std::vector<std::string> lines;

  EnvironmentResult<void> append(const std::string& key, std::uint32_t depth) {
    const auto found = children.find(key);
    if (found == children.end()) return {};
    for (const auto& child : found->second) {
      const std::string_view n = last_segment(child.path);
      const bool agents = child.is_dir && n == kShownHiddenDirectory;
      if (child.is_dir) {
        if (is_skipped_directory(n)) {
          lines.push_back(child.path + "/ (skipped)");
          continue;
        }
        if (hidden(n) && !agents) continue;
      } else if (hidden(n) && n != kShownHiddenFile) {
        continue;
      }
      auto ignored = ignores(matcher, child.path, child.is_dir);
      if (!ignored) return base::forward_error(std::move(ignored));
      if (*ignored) {
        lines.push_back(child.path + (child.is_dir ? "/ (gitignored)" : " (gitignored)"));
        continue;
      }
      if (!child.is_dir) {
        lines.push_back(child.path);
        continue;
      }
      const std::uint32_t next = agents ? depth : depth + 1;
      if (next > depth_limit) continue;
      if (auto ok = append(child.path, next); !ok) return ok;
    }
    return {};
  }
};

}  // namespace

bool is_skipped_directory(std::string_view name) {
  return std::find(std::begin(kSkippedDirectories), std::end(kSkippedDirectories), name) !=
         std::end(kSkippedDirectories);
}

std::expected<gitignore::Gitignore, std::string> build_gitignore(const fs::path&, std::string_view text) {
  // The rules are matched against paths relative to the root, so the root itself is not needed.
  return gitignore::Gitignore::build(text);
}

EnvironmentResult<std::string> render_local_file_tree_listing(const fs::path& root, std::string_view logical_root,
                                                              const FilePolicy& policy, std::uint32_t depth_limit) {
  struct stat status {};
  if (::stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return fmt::format("Directory not found: {}", path::display_local_path(root));
  }
  // The root is configuration; nothing below it is reached through a link.
  Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return fmt::format("Directory not found: {}", path::display_local_path(root));
  const auto matcher = root_gitignore(root_fd.get());
  LocalListing listing{logical_root, policy, matcher, depth_limit, {}};
  if (auto ok = listing.append(root_fd.get(), "", 1); !ok) return base::forward_error(std::move(ok));
  return joined(listing.lines);
}

EnvironmentResult<std::string> render_virtual_file_tree_listing(const std::map<std::string, std::string>& files,
                                                                std::string_view root, std::uint32_t depth_limit) {
  std::string normalized = path::normalize_str_path(root);
  if (normalized.empty()) normalized = ".";
  std::optional<gitignore::Gitignore> matcher;
  if (auto found = files.find(path::join_logical_path(normalized, ".gitignore")); found != files.end()) {
    if (auto built = build_gitignore(normalized, found->second)) matcher = std::move(*built);
  }
  std::string prefix;
  if (normalized != ".") {
    std::string_view trimmed = normalized;
    while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    prefix = std::string(trimmed);
  }
  std::vector<VirtualEntry> entries;
  std::set<std::string> directories;
  for (const auto& [key, text] : files) {
    if (key.empty()) continue;
    std::string_view rest = key;
    if (!prefix.empty()) {
      if (!rest.starts_with(prefix + "/")) continue;
      rest.remove_prefix(prefix.size() + 1);
      if (rest.empty()) continue;
    }
    std::string entry = path::normalize_str_path(rest);
    for (auto slash = entry.find('/'); slash != std::string::npos; slash = entry.find('/', slash + 1)) {
      directories.insert(entry.substr(0, slash));
    }
    entries.push_back({std::move(entry), false});
  }
  for (const auto& d : directories) entries.push_back({d, true});
  std::map<std::string, std::vector<VirtualEntry>> children;
  for (auto& e : entries) {
    const auto slash = e.path.rfind('/');
    children[slash == std::string::npos ? "" : e.path.substr(0, slash)].push_back(std::move(e));
  }
  for (auto& [parent, list] : children) {
    std::sort(list.begin(), list.end(), [](const VirtualEntry& a, const VirtualEntry& b) {
      if (a.is_dir != b.is_dir) return a.is_dir;
      return a.path < b.path;
    });
  }
  VirtualListing listing{children, matcher, depth_limit, {}};
  if (auto ok = listing.append("", 1); !ok) return base::forward_error(std::move(ok));
  return joined(listing.lines);
}

// The seam's setters: declared in local_provider_testing.hpp, so only test code can reach them.
namespace testing {
void set_after_read_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  after_read_hook = std::move(hook);
}
}  // namespace testing

}  // namespace quorvantis::environment::file_tree
