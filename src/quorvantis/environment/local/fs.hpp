#pragma once
// File-system calls confined to the allowed root that holds a resolved path. The resolvers have
// already followed every link inside the roots, so a link met here was swapped in after the checks:
// these calls follow none (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or a walk of
// openat(O_NOFOLLOW) where openat2 is missing) and fail with ELOOP or EXDEV instead.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvantis::environment::local_io {

// An open descriptor, closed when released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A resolved path as the allowed root that holds it and the names below that root.
struct ConfinedPath {
  std::filesystem::path root;
  // Empty for the root itself.
  std::vector<std::string> names;

  std::filesystem::path full() const;
};

// The deepest of `roots` that holds `resolved` (compared by component), or none.
std::optional<ConfinedPath> confine(const std::vector<std::filesystem::path>& roots,
                                    const std::filesystem::path& resolved);

// errno values on failure. ELOOP and EXDEV mean a link or an escape was met.
std::expected<Fd, int> open_confined(const ConfinedPath& path, int flags, mode_t mode = 0);
// The parent directory (opened O_PATH) and the last name; EINVAL for the root itself.
std::expected<std::pair<Fd, std::string>, int> open_confined_parent(const ConfinedPath& path);
int mkdir_confined(const ConfinedPath& path, mode_t mode);
// Creates the path with every missing ancestor below its root; an existing directory is fine.
int mkdirs_confined(const ConfinedPath& path, mode_t mode);
// `flags` as unlinkat's (AT_REMOVEDIR).
int unlink_confined(const ConfinedPath& path, int flags);
// `flags` as renameat2's (RENAME_NOREPLACE); EINVAL from a file system without it is passed on.
int rename_confined(const ConfinedPath& from, const ConfinedPath& to, unsigned flags);
// Whether the errno means a link or an escape was met on a confined path.
bool is_confinement_error(int error_number);

// Runs the test hook, if one is set (local_provider_testing.hpp sets it).
void before_confined_use();

}  // namespace quorvantis::environment::local_io
