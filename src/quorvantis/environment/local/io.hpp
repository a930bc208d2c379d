#pragma once
// Host file-system helpers of the local provider: the mapping of host errors, the scratch
// directory (a fresh temporary directory, else one under the workspace's ".quorvantis/tmp") and a
// tree removal that never follows a link.

#include <signal.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "quorvantis/environment/error.hpp"

namespace quorvantis::environment::local_io {

// ENOENT: NotFound naming the path; EACCES/EPERM: AccessDenied naming the path; any other:
// ProviderFailed "{description} (os error {n})". Paths are shown as lossy UTF-8.
EnvironmentError map_io_error(const std::filesystem::path& path, int error_number);
EnvironmentError map_io_error(const std::filesystem::path& path, const std::error_code& error);
// "{description} (os error {n})".
std::string os_error_text(int error_number);

// Holds SIGPIPE back on the calling thread for its scope, so a write to a pipe whose reader is gone
// fails with EPIPE instead of signalling the host; a SIGPIPE raised meanwhile is discarded (one that
// was already pending is left for its owner). Never held across a suspension point.
class SigpipeHeldBack {
 public:
  SigpipeHeldBack();
  ~SigpipeHeldBack();
  SigpipeHeldBack(const SigpipeHeldBack&) = delete;
  SigpipeHeldBack& operator=(const SigpipeHeldBack&) = delete;

 private:
  sigset_t previous_;
  bool already_pending_ = false;
};

// Reads until the end of the file or `limit` bytes, starting with a buffer of at most 64 KiB;
// answers the bytes or errno.
std::expected<std::string, int> read_up_to(int fd, std::uint64_t limit);

// Removes `name` inside the directory `dir_fd` with everything below it, following no link: a link
// is removed itself, never its target. Answers 0 or the first errno met (the walk goes on past
// failures, so as much as possible is removed).
int remove_tree_at(int dir_fd, const char* name);

// The owner of a scratch directory: releasing it removes the directory and everything in it;
// a failing removal is ignored.
class LocalScratchDir {
 public:
  explicit LocalScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  LocalScratchDir(const LocalScratchDir&) = delete;
  LocalScratchDir& operator=(const LocalScratchDir&) = delete;
  ~LocalScratchDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline constexpr std::string_view kScratchDirPrefix = "quorvantis-scratch-";

// A new "quorvantis-scratch-" directory with 6 random letters or digits (mode 0700), in the
// operating system's temporary directory or, given `parent`, there (its missing ancestors created).
EnvironmentResult<std::unique_ptr<LocalScratchDir>> create_local_scratch_dir(
    const std::optional<std::filesystem::path>& parent);
EnvironmentResult<std::unique_ptr<LocalScratchDir>> create_local_scratch_dir_with_workspace_fallback(
    const std::filesystem::path& workspace);
EnvironmentResult<void> ensure_workspace_directory(const std::filesystem::path& path);
EnvironmentResult<void> validate_workspace_tmp_gitignore(const std::filesystem::path& path);

}  // namespace quorvantis::environment::local_io
