// The local provider's listing, glob and grep: directory reads and the gitignore-aware walk on the
// blocking pool, results as logical paths.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <queue>

#include "quorvantis/base/saturating.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/environment/blocking.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/local_search.hpp"
#include "quorvantis/environment/path.hpp"
#include "quorvantis/environment/search.hpp"

namespace quorvantis::environment {

namespace fs = std::filesystem;
using local_io::Fd;

namespace {

// Calls `take` with each entry name of the directory `path` resolves to, in the directory's order.
template <class Take>
EnvironmentResult<void> read_names(const LocalEnvironmentProvider& self, const std::string& requested, Take take) {
  auto p = self.resolve_provider_path(requested, AccessMode::read);
  if (!p) return fail(std::move(p.error()));
  auto where = self.confined(*p, requested);
  if (!where) return fail(std::move(where.error()));
  auto fd = local_io::open_confined(*where, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (local_io::is_confinement_error(fd.error())) return fail(EnvironmentError::access_denied(requested));
    return fail(local_io::map_io_error(*p, fd.error()));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd->get()), &::closedir);
  if (!dir) return fail(local_io::map_io_error(*p, errno));
  fd->release();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(EnvironmentError::provider_failed(local_io::os_error_text(errno)));
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    take(base::utf8_lossy(entry->d_name));
  }
  return {};
}

EnvironmentResult<std::vector<std::string>> list_body(const LocalEnvironmentProvider& self, const std::string& path) {
  std::vector<std::string> names;
  if (auto ok = read_names(self, path, [&](std::string name) { names.push_back(std::move(name)); }); !ok) {
    return fail(std::move(ok.error()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

EnvironmentResult<FileListResult> list_with_options_body(const LocalEnvironmentProvider& self, const std::string& path,
                                                         const FileListOptions& options) {
  FileListResult result;
  std::vector<std::string> all;
  // With a limit, only the smallest names are kept: a max-heap of at most `max_entries`.
  std::priority_queue<std::string> kept;
  std::uint64_t counted = 0;
  auto ok = read_names(self, path, [&](std::string name) {
    if (list_ignore_match(options.ignore_patterns, name)) return;
    counted = base::saturating_add(counted, 1);
    if (options.max_entries == 0) {
      all.push_back(std::move(name));
    } else if (kept.size() < options.max_entries) {
      kept.push(std::move(name));
    } else if (name < kept.top()) {
      kept.pop();
      kept.push(std::move(name));
    }
  });
  if (!ok) return fail(std::move(ok.error()));
  if (options.max_entries > 0) {
    while (!kept.empty()) {
      all.push_back(kept.top());
      kept.pop();
    }
  }
  std::sort(all.begin(), all.end());
  result.truncated = counted > all.size();
  result.total_entries = counted;
  result.entries = std::move(all);
  return result;
}

struct SearchRoot {
  fs::path path;
  std::string logical;
  Fd fd;
};

// None when the requested root is a link (nothing is found there).
EnvironmentResult<std::optional<SearchRoot>> open_search_root(const LocalEnvironmentProvider& self,
                                                              const std::string& requested) {
  auto root = self.resolve_provider_search_root(requested);
  if (!root) return fail(std::move(root.error()));
  if (!*root) return std::optional<SearchRoot>();
  auto logical = self.logical_provider_path(**root);
  if (!logical) return fail(std::move(logical.error()));
  auto where = self.confined(**root, requested);
  if (!where) return fail(std::move(where.error()));
  auto fd = local_io::open_confined(*where, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail(EnvironmentError::provider_failed(local_io::os_error_text(fd.error())));
  return std::optional<SearchRoot>(SearchRoot{std::move(**root), std::move(*logical), std::move(*fd)});
}

std::string logical_of(const SearchRoot& root, const std::string& relative) {
  if (relative.empty()) return root.logical;
  return root.logical.empty() ? relative : path::join_logical_path(root.logical, relative);
}

EnvironmentResult<std::vector<FileGlobMatch>> glob_body(const LocalEnvironmentProvider& self, const std::string& path,
                                                        const std::string& pattern, const FileGlobOptions& options) {
  auto compiled = PathGlob::compile(pattern);
  if (!compiled) return fail(std::move(compiled.error()));
  auto root = open_search_root(self, path);
  if (!root) return fail(std::move(root.error()));
  std::vector<FileGlobMatch> matches;
  if (!*root) return matches;
  auto walker = search::local_search_walk_builder((*root)->path, options.include_hidden, options.include_ignored);
  auto walked = walker.walk(std::move((*root)->fd), [&](const search::WalkEntry& entry) {
    if (entry.relative.empty()) return true;
    if (entry.kind != search::EntryKind::file && entry.kind != search::EntryKind::directory) return true;
    std::string logical = logical_of(**root, entry.relative);
    if (!self.policy.file.permits(logical, AccessMode::read)) return true;
    if (!compiled->is_match(path::normalize_str_path(entry.relative))) return true;
    matches.push_back(FileGlobMatch{std::move(logical)});
    return !(options.max_results > 0 && matches.size() >= options.max_results);
  });
  if (!walked) return fail(std::move(walked.error()));
  return matches;
}

EnvironmentResult<std::vector<FileGrepMatch>> grep_body(const LocalEnvironmentProvider& self, const std::string& path,
                                                        const std::string& pattern, const FileGrepOptions& options) {
  auto regex = search::compile_line_regex(pattern);
  if (!regex) return fail(std::move(regex.error()));
  auto include = PathGlob::compile(options.include.value_or("**/*"));
  if (!include) return fail(std::move(include.error()));
  auto root = open_search_root(self, path);
  if (!root) return fail(std::move(root.error()));
  std::vector<FileGrepMatch> matches;
  if (!*root) return matches;
  std::uint64_t searched = 0;
  std::optional<EnvironmentError> gave_up;
  const int root_fd = (*root)->fd.get();
  auto walker = search::local_search_walk_builder((*root)->path, options.include_hidden, options.include_ignored);
  auto walked = walker.walk(std::move((*root)->fd), [&](const search::WalkEntry& entry) {
    if (options.max_results > 0 && matches.size() >= options.max_results) return false;
    if (options.max_files > 0 && searched >= options.max_files) return false;
    if (entry.kind != search::EntryKind::file) return true;
    std::string logical = logical_of(**root, entry.relative);
    if (!self.policy.file.permits(logical, AccessMode::read)) return true;
    if (!include->is_match(path::normalize_str_path(entry.relative))) return true;
    ++searched;
    Fd file;
    if (entry.relative.empty()) {
      file = Fd(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    } else {
      file = Fd(::openat(entry.dir_fd, entry.name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    }
    // A file that cannot be opened or read is passed over.
    if (!file) return true;
    std::uint64_t limit = options.max_matches_per_file;
    if (options.max_results > 0) {
      const std::uint64_t left = options.max_results - matches.size();
      limit = limit == 0 ? left : std::min(limit, left);
    }
    search::LocalGrepSink sink(logical, matches, options.context_lines, options.max_results);
    // A read error keeps the file's matches so far; a line the engine gave up on ends the grep.
    auto outcome = search::search_file(file.get(), *regex, options.context_lines, limit, sink);
    if (!outcome) {
      gave_up = search::search_gave_up(*regex, logical, outcome.error());
      return false;
    }
    return true;
  });
  if (!walked) return fail(std::move(walked.error()));
  if (gave_up) return fail(std::move(*gave_up));
  return matches;
}

}  // namespace

EnvironmentTask<std::vector<std::string>> LocalEnvironmentProvider::list(std::string path) {
  // A named body: g++ 12 destroys a lambda temporary in a co_await twice.
  auto body = [self = *this, path = std::move(path)] { return list_body(self, path); };
  co_return co_await blocking::run(std::move(body));
}

EnvironmentTask<FileListResult> LocalEnvironmentProvider::list_with_options(std::string path, FileListOptions options) {
  auto body = [self = *this, path = std::move(path), options = std::move(options)] {
    return list_with_options_body(self, path, options);
  };
  co_return co_await blocking::run(std::move(body));
}

EnvironmentTask<std::vector<FileGlobMatch>> LocalEnvironmentProvider::glob(std::string path, std::string pattern,
                                                                           FileGlobOptions options) {
  auto body = [self = *this, path = std::move(path), pattern = std::move(pattern), options] {
    return glob_body(self, path, pattern, options);
  };
  co_return co_await blocking::run(std::move(body));
}

EnvironmentTask<std::vector<FileGrepMatch>> LocalEnvironmentProvider::grep(std::string path, std::string pattern,
                                                                           FileGrepOptions options) {
  auto body = [self = *this, path = std::move(path), pattern = std::move(pattern), options = std::move(options)] {
    return grep_body(self, path, pattern, options);
  };
  co_return co_await blocking::run(std::move(body));
}

}  // namespace quorvantis::environment
