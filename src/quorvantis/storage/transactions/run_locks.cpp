#include "quorvantis/storage/transactions/run_locks.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/descriptor_io.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/base/sha256.hpp"
#include "quorvantis/base/uuid.hpp"

namespace quorvantis::storage {

namespace {

constexpr std::string_view kFolderSuffix = "-owners";
constexpr std::string_view kBootIdFile = "/proc/sys/kernel/random/boot_id";
// More than any lock file holds: a longer one is not ours.
constexpr std::size_t kLockTextLimit = 4096;

std::optional<LockHost> read_this_host() {
  std::ifstream boot{std::string(kBootIdFile)};
  std::string boot_id;
  if (!boot || !std::getline(boot, boot_id) || boot_id.empty()) return std::nullopt;
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) return std::nullopt;
  return LockHost{.name = name.data(), .boot_id = std::move(boot_id)};
}

std::filesystem::path lock_path(const std::filesystem::path& folder, std::string_view session_id,
                                std::string_view run_id) {
  // Ids may hold any character: the file is named by their digest.
  const auto digest = base::sha256_hex(fmt::format("{}\n{}", session_id, run_id));
  return folder / (digest.substr(0, 32) + ".lock");
}

std::string os_error(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

bool same_file(int descriptor, const std::filesystem::path& path) {
  struct stat held{};
  struct stat named{};
  if (fstat(descriptor, &held) != 0 || stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::optional<std::string> read_limited(int descriptor) {
  std::string text(kLockTextLimit + 1, '\0');
  std::size_t read_so_far = 0;
  while (read_so_far < text.size()) {
    const auto got = ::read(descriptor, text.data() + read_so_far, text.size() - read_so_far);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    read_so_far += static_cast<std::size_t>(got);
  }
  if (read_so_far > kLockTextLimit) return std::nullopt;
  text.resize(read_so_far);
  return text;
}

// Whether the file's text names this run on `host`.
bool names(std::string_view text, std::string_view session_id, std::string_view run_id, const LockHost& host) {
  const auto json = base::Json::parse(text, nullptr, false);
  if (!json.is_object()) return false;
  const auto text_of = [&](const char* key) -> std::optional<std::string_view> {
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return found->get_ref<const std::string&>();
  };
  return text_of("session_id") == session_id && text_of("run_id") == run_id && text_of("host") == host.name &&
         text_of("boot_id") == host.boot_id;
}

// The locks this process holds, so that a forked child closes its copies of them: a child that
// outlived its parent must not keep the parent's runs looking owned.
struct HeldLocks {
  std::mutex mutex;
  std::set<int*> descriptors;
};

HeldLocks& held_locks() {
  static auto* held = [] {
    auto* made = new HeldLocks();  // leaked: a lock may go while the process exits
    pthread_atfork([] { held_locks().mutex.lock(); }, [] { held_locks().mutex.unlock(); },
                   [] {
                     auto& locks = held_locks();
                     // Only closes (no allocation): the child of a threaded process may run little.
                     for (int* descriptor : locks.descriptors) {
                       ::close(*descriptor);
                       *descriptor = -1;
                     }
                     locks.mutex.unlock();
                   });
    return made;
  }();
  return *held;
}

}  // namespace

const std::optional<LockHost>& this_host() {
  static const std::optional<LockHost> host = read_this_host();
  return host;
}

std::optional<std::filesystem::path> run_lock_folder(std::string_view database_path) {
  if (database_path.empty()) return std::nullopt;
  return std::filesystem::path(std::string(database_path) + std::string(kFolderSuffix));
}

std::expected<std::unique_ptr<RunLock>, std::string> RunLock::take(const std::filesystem::path& folder,
                                                                   std::string_view session_id,
                                                                   std::string_view run_id, const LockHost& host) {
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(os_error("cannot make the folder", folder));
  }
  const auto path = lock_path(folder, session_id, run_id);
  // Written and locked under a name of its own, then renamed into place: the file is locked from
  // the moment it can be found.
  const auto made = folder / fmt::format(".{}.{}", path.filename().string(), base::uuid_v4());
  const int descriptor = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (descriptor < 0) return std::unexpected(os_error("cannot create", made));
  const auto fail = [&](std::string_view what) {
    auto text = os_error(what, made);
    ::unlink(made.c_str());
    ::close(descriptor);
    return std::unexpected(std::move(text));
  };
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) return fail("cannot lock");
  const base::Json text = {{"boot_id", host.boot_id},
                           {"host", host.name},
                           {"pid", static_cast<std::int64_t>(::getpid())},
                           {"run_id", run_id},
                           {"session_id", session_id}};
  if (const int error = base::write_all(descriptor, text.dump()); error != 0) {
    errno = error;
    return fail("cannot write");
  }
  if (::rename(made.c_str(), path.c_str()) != 0) return fail("cannot place");
  auto lock = std::unique_ptr<RunLock>(new RunLock(descriptor, path));
  auto& held = held_locks();
  std::lock_guard guard(held.mutex);
  held.descriptors.insert(&lock->descriptor_);
  return lock;
}

RunLock::RunLock(int descriptor, std::filesystem::path path) : descriptor_(descriptor), path_(std::move(path)) {}

RunLock::~RunLock() {
  auto& held = held_locks();
  std::lock_guard guard(held.mutex);
  held.descriptors.erase(&descriptor_);
  if (descriptor_ < 0) return;  // closed in a forked child
  // Removed while still locked: whoever opens it meanwhile finds it held or gone, never left.
  if (same_file(descriptor_, path_)) ::unlink(path_.c_str());
  ::close(descriptor_);
}

RunOwner run_owner(const std::filesystem::path& folder, std::string_view session_id, std::string_view run_id,
                   const LockHost& host) {
  const auto path = lock_path(folder, session_id, run_id);
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return RunOwner::unknown;
  auto owner = RunOwner::unknown;
  const auto text = read_limited(descriptor);
  if (text && names(*text, session_id, run_id, host)) {
    if (::flock(descriptor, LOCK_SH | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) owner = RunOwner::alive;
    } else if (same_file(descriptor, path)) {
      owner = RunOwner::gone;
    }
  }
  ::close(descriptor);
  return owner;
}

void remove_left_run_lock(const std::filesystem::path& folder, std::string_view session_id,
                          std::string_view run_id) {
  const auto path = lock_path(folder, session_id, run_id);
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return;
  if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0 && same_file(descriptor, path)) ::unlink(path.c_str());
  ::close(descriptor);
}

}  // namespace quorvantis::storage
