#include "quorvantis/environment/local/fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "quorvantis/base/expected.hpp"

namespace quorvantis::environment::local_io {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> force_fallback{false};
// Learned once: the kernel (or a seccomp filter) offers no openat2.
std::atomic<bool> openat2_missing{false};
std::mutex hook_mutex;
std::function<void()> use_hook;

std::vector<std::string> names_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const auto& text = part.native();
    if (text.empty() || text == "." || text == "/") continue;
    out.push_back(text);
  }
  return out;
}

std::string joined(const std::vector<std::string>& names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += names[i];
  }
  return out.empty() ? "." : out;
}

std::expected<Fd, int> open_root(const fs::path& root) {
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

// openat2 beneath `dir`, following no link; nullopt when the call is not available.
std::optional<std::expected<Fd, int>> try_openat2(int dir, const std::string& relative, int flags, mode_t mode) {
  if (force_fallback.load() || openat2_missing.load()) return std::nullopt;
  open_how how{};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  if (fd >= 0) return std::expected<Fd, int>(Fd(static_cast<int>(fd)));
  if (errno == ENOSYS || errno == EPERM) {
    // EPERM is what some seccomp filters answer for unknown calls; recheck with the walk.
    if (errno == ENOSYS) openat2_missing.store(true);
    return std::nullopt;
  }
  return std::expected<Fd, int>(std::unexpected(errno));
}

// Opens the directory `names[0..count)` below `dir` one component at a time, following no link.
std::expected<Fd, int> walk_directories(int dir, const std::vector<std::string>& names, std::size_t count) {
  Fd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(errno);
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == "..") return std::unexpected(EXDEV);
    Fd next(::openat(current.get(), names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno);
    struct stat status {};
    if (::fstat(next.get(), &status) != 0) return std::unexpected(errno);
    if (S_ISLNK(status.st_mode)) return std::unexpected(ELOOP);
    if (!S_ISDIR(status.st_mode)) return std::unexpected(ENOTDIR);
    current = std::move(next);
  }
  return current;
}

std::expected<Fd, int> open_beneath(int dir, const std::vector<std::string>& names, std::size_t count, int flags,
                                    mode_t mode) {
  if (auto opened = try_openat2(dir, joined(names, count), flags, mode)) return std::move(*opened);
  if (count == 0) {
    const int fd = ::openat(dir, ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    return Fd(fd);
  }
  auto parent = walk_directories(dir, names, count - 1);
  if (!parent) return parent;
  if (names[count - 1] == "..") return std::unexpected(EXDEV);
  const char* last = names[count - 1].c_str();
  Fd fd(::openat(parent->get(), last, flags | O_NOFOLLOW | O_CLOEXEC, mode));
  // O_NOFOLLOW answers ELOOP for a final link, except with O_PATH (it opens the link) or
  // O_DIRECTORY (ENOTDIR): a link is a link whatever the flags.
  struct stat status {};
  if (!fd) {
    const int error = errno;
    if (error == ENOTDIR && ::fstatat(parent->get(), last, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode)) {
      return std::unexpected(ELOOP);
    }
    return std::unexpected(error);
  }
  if ((flags & O_PATH) != 0 && ::fstat(fd.get(), &status) == 0 && S_ISLNK(status.st_mode)) {
    return std::unexpected(ELOOP);
  }
  return fd;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path ConfinedPath::full() const {
  fs::path out = root;
  for (const auto& name : names) out /= name;
  return out;
}

std::optional<ConfinedPath> confine(const std::vector<fs::path>& roots, const fs::path& resolved) {
  const auto target = names_of(resolved);
  std::optional<ConfinedPath> best;
  std::size_t best_depth = 0;
  for (const auto& root : roots) {
    const auto root_names = names_of(root);
    if (root_names.size() > target.size()) continue;
    if (!std::equal(root_names.begin(), root_names.end(), target.begin())) continue;
    if (best && root_names.size() < best_depth) continue;
    best_depth = root_names.size();
    best = ConfinedPath{root, std::vector<std::string>(target.begin() + static_cast<long>(root_names.size()),
                                                       target.end())};
  }
  return best;
}

std::expected<Fd, int> open_confined(const ConfinedPath& path, int flags, mode_t mode) {
  before_confined_use();
  auto root = open_root(path.root);
  if (!root) return root;
  return open_beneath(root->get(), path.names, path.names.size(), flags, mode);
}

std::expected<std::pair<Fd, std::string>, int> open_confined_parent(const ConfinedPath& path) {
  if (path.names.empty()) return std::unexpected(EINVAL);
  before_confined_use();
  auto root = open_root(path.root);
  if (!root) return base::forward_error(root);
  auto parent = open_beneath(root->get(), path.names, path.names.size() - 1, O_PATH | O_DIRECTORY, 0);
  if (!parent) return base::forward_error(parent);
  if (path.names.back() == "..") return std::unexpected(EXDEV);
  return std::make_pair(std::move(*parent), path.names.back());
}

int mkdir_confined(const ConfinedPath& path, mode_t mode) {
  auto parent = open_confined_parent(path);
  if (!parent) return parent.error();
  return ::mkdirat(parent->first.get(), parent->second.c_str(), mode) == 0 ? 0 : errno;
}

int mkdirs_confined(const ConfinedPath& path, mode_t mode) {
  for (std::size_t count = 1; count <= path.names.size(); ++count) {
    const ConfinedPath prefix{path.root, std::vector<std::string>(path.names.begin(),
                                                                  path.names.begin() + static_cast<long>(count))};
    const int error = mkdir_confined(prefix, mode);
    if (error == 0) continue;
    if (error != EEXIST) return error;
    // Something is there: it must be a directory (not a link to one).
    auto existing = open_confined(prefix, O_PATH | O_DIRECTORY);
    if (!existing) return existing.error() == ENOTDIR ? EEXIST : existing.error();
  }
  return 0;
}

int unlink_confined(const ConfinedPath& path, int flags) {
  auto parent = open_confined_parent(path);
  if (!parent) return parent.error();
  return ::unlinkat(parent->first.get(), parent->second.c_str(), flags) == 0 ? 0 : errno;
}

int rename_confined(const ConfinedPath& from, const ConfinedPath& to, unsigned flags) {
  auto source = open_confined_parent(from);
  if (!source) return source.error();
  auto target = open_confined_parent(to);
  if (!target) return target.error();
  return ::renameat2(source->first.get(), source->second.c_str(), target->first.get(), target->second.c_str(),
                     flags) == 0
             ? 0
             : errno;
}

bool is_confinement_error(int error_number) { return error_number == ELOOP || error_number == EXDEV; }

// The seam's setters: declared in local_provider_testing.hpp, so only test code can reach them.
namespace testing {
void set_use_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  use_hook = std::move(hook);
}
void force_walk_fallback(bool on) { force_fallback.store(on); }
}  // namespace testing

void before_confined_use() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = use_hook;
  }
  if (hook) hook();
}

}  // namespace quorvantis::environment::local_io
