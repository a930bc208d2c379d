#include "quorvantis/environment/local/io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "quorvantis/base/descriptor_io.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/environment/path.hpp"

namespace quorvantis::environment::local_io {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScratchTemplate = "quorvantis-scratch-XXXXXX";
constexpr std::string_view kGitignoreTemplate = ".gitignore-XXXXXX";
constexpr std::string_view kGitignoreContent = "*\n";

// Gives `from` the name `to` unless `to` exists: renameat2 where the file system offers it, else a
// hard link and the removal of the old name. Answers 0 or errno (EEXIST when `to` exists).
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

EnvironmentError not_directory(const fs::path& path) {
  return EnvironmentError::invalid_request(
      fmt::format("workspace tmp path is not a directory: {}", path::display_local_path(path)));
}

}  // namespace

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

EnvironmentError map_io_error(const fs::path& path, int error_number) {
  switch (error_number) {
    case ENOENT:
      return EnvironmentError::not_found(path::display_local_path(path));
    case EACCES:
    case EPERM:
      return EnvironmentError::access_denied(path::display_local_path(path));
    default:
      return EnvironmentError::provider_failed(os_error_text(error_number));
  }
}

EnvironmentError map_io_error(const fs::path& path, const std::error_code& error) {
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return map_io_error(path, error.value());
  }
  return EnvironmentError::provider_failed(error.message());
}

namespace {
sigset_t sigpipe_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}
}  // namespace

SigpipeHeldBack::SigpipeHeldBack() {
  sigset_t pending;
  sigpending(&pending);
  already_pending_ = sigismember(&pending, SIGPIPE) == 1;
  const sigset_t pipe_signal = sigpipe_only();
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_);
}

SigpipeHeldBack::~SigpipeHeldBack() {
  const int saved_errno = errno;
  const sigset_t pipe_signal = sigpipe_only();
  sigset_t pending;
  sigpending(&pending);
  if (!already_pending_ && sigismember(&pending, SIGPIPE) == 1) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  errno = saved_errno;
}

std::expected<std::string, int> read_up_to(int fd, std::uint64_t limit) {
  constexpr std::uint64_t kInitialBuffer = 64 * 1024;
  std::string out;
  out.resize(static_cast<std::size_t>(std::min(limit, kInitialBuffer)));
  std::size_t used = 0;
  while (used < limit) {
    if (used == out.size()) {
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::uint64_t{out.size()} * 2)));
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

int remove_tree_at(int dir_fd, const char* name) {
  if (::unlinkat(dir_fd, name, 0) == 0) return 0;
  if (errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  int first_error = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const int error = remove_tree_at(::dirfd(dir), entry->d_name);
    if (error != 0 && first_error == 0) first_error = error;
  }
  ::closedir(dir);
  if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && first_error == 0) first_error = errno;
  return first_error;
}

LocalScratchDir::~LocalScratchDir() {
  if (!path_.empty()) remove_tree_at(AT_FDCWD, path_.c_str());
}

EnvironmentResult<std::unique_ptr<LocalScratchDir>> create_local_scratch_dir(const std::optional<fs::path>& parent) {
  fs::path directory;
  if (parent) {
    std::error_code error;
    fs::create_directories(*parent, error);
    if (error) return std::unexpected(map_io_error(*parent, error));
    directory = *parent;
  } else {
    std::error_code error;
    directory = fs::temp_directory_path(error);
    if (error) return std::unexpected(EnvironmentError::provider_failed(os_error_text(error.value())));
  }
  std::string name = (directory / std::string(kScratchTemplate)).native();
  // mkdtemp draws 6 letters or digits, creates the directory (mode 0700) and never reuses a name.
  if (::mkdtemp(name.data()) == nullptr) {
    const int error = errno;
    if (parent) return std::unexpected(map_io_error(*parent, error));
    return std::unexpected(EnvironmentError::provider_failed(os_error_text(error)));
  }
  return std::make_unique<LocalScratchDir>(fs::path(std::move(name)));
}

EnvironmentResult<void> ensure_workspace_directory(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return {};
    if (S_ISLNK(status.st_mode)) {
      return std::unexpected(EnvironmentError::access_denied(
          fmt::format("workspace tmp directory must not be a symlink: {}", path::display_local_path(path))));
    }
    return std::unexpected(not_directory(path));
  }
  if (errno != ENOENT) return std::unexpected(map_io_error(path, errno));
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(map_io_error(path, errno));
  if (::lstat(path.c_str(), &status) != 0) return std::unexpected(map_io_error(path, errno));
  if (S_ISDIR(status.st_mode)) return {};
  return std::unexpected(EnvironmentError::access_denied(
      fmt::format("workspace tmp directory was replaced during initialization: {}", path::display_local_path(path))));
}

EnvironmentResult<void> validate_workspace_tmp_gitignore(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::unexpected(map_io_error(path, errno));
  if (S_ISREG(status.st_mode)) return {};
  return std::unexpected(EnvironmentError::invalid_request(
      fmt::format("workspace tmp .gitignore is not a regular file: {}", path::display_local_path(path))));
}

namespace {

// Publishes ".gitignore" holding "*\n" in `tmp` unless a regular one is there already.
EnvironmentResult<void> ensure_tmp_gitignore(const fs::path& tmp) {
  const fs::path gitignore = tmp / ".gitignore";
  struct stat status {};
  if (::lstat(gitignore.c_str(), &status) == 0) return validate_workspace_tmp_gitignore(gitignore);
  if (errno != ENOENT) return std::unexpected(map_io_error(gitignore, errno));

  std::string temporary = (tmp / std::string(kGitignoreTemplate)).native();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return std::unexpected(map_io_error(tmp, errno));
  struct Cleanup {
    const std::string& path;
    bool keep = false;
    ~Cleanup() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{temporary};
  const int write_error = base::write_all(fd, kGitignoreContent);
  ::close(fd);
  if (write_error != 0) return std::unexpected(map_io_error(fs::path(temporary), write_error));
  const int rename_error = rename_no_replace(fs::path(temporary), gitignore);
  if (rename_error == EEXIST) return validate_workspace_tmp_gitignore(gitignore);
  if (rename_error != 0) return std::unexpected(map_io_error(gitignore, rename_error));
  cleanup.keep = true;
  return {};
}

EnvironmentResult<std::unique_ptr<LocalScratchDir>> workspace_fallback(const fs::path& workspace) {
  if (auto done = ensure_workspace_directory(workspace); !done) return base::forward_error(std::move(done));
  if (auto done = ensure_workspace_directory(workspace / ".quorvantis"); !done) {
    return base::forward_error(std::move(done));
  }
  const fs::path tmp = workspace / ".quorvantis" / "tmp";
  if (auto done = ensure_workspace_directory(tmp); !done) return base::forward_error(std::move(done));
  if (auto done = ensure_tmp_gitignore(tmp); !done) return base::forward_error(std::move(done));
  return create_local_scratch_dir(tmp);
}

}  // namespace

EnvironmentResult<std::unique_ptr<LocalScratchDir>> create_local_scratch_dir_with_workspace_fallback(
    const fs::path& workspace) {
  auto first = create_local_scratch_dir(std::nullopt);
  if (first) return first;
  auto second = workspace_fallback(workspace);
  if (second) return second;
  return std::unexpected(EnvironmentError::provider_failed(
      fmt::format("failed to create local scratch in the OS temporary directory ({}); workspace fallback also "
                  "failed ({})",
                  first.error().display(), second.error().display())));
}

}  // namespace quorvantis::environment::local_io
