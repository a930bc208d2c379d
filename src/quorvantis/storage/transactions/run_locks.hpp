#pragma once
// Run locks: while a process runs a durable run that no lease holds, it holds a lock on a small
// file of the run's own in a folder beside the store file ("<file>-owners/<digest>.lock"), and the
// file names the host it runs on. The kernel drops the lock when the process dies, so another
// process of the same host tells a run whose owner lives (the lock is held) from one whose owner is
// gone (the file is left, its lock free) at once, whatever the run's age: a paused owner keeps its
// run, a killed one's run can be ended as soon as it is found. A host is its name and its kernel's
// boot: a lock placed on another host says nothing here (its kernel's locks need not be seen on
// this one), so such runs, like runs with no lock file, are judged by their renewals alone.
//
// The file holds one JSON object: "boot_id", "host", "pid", "run_id", "session_id".

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvantis::storage {

struct LockHost {
  std::string name;
  std::string boot_id;

  bool operator==(const LockHost&) const = default;
};

// This host; none when its name or its boot cannot be read (no lock is then placed or judged).
const std::optional<LockHost>& this_host();

// Where the run locks of a store file go; none for a private database (no file).
std::optional<std::filesystem::path> run_lock_folder(std::string_view database_path);

class RunLock {
 public:
  // Places the run's lock file in `folder` (made when missing), locked by this process and naming
  // `host`; the error's text when it cannot.
  static std::expected<std::unique_ptr<RunLock>, std::string> take(const std::filesystem::path& folder,
                                                                    std::string_view session_id,
                                                                    std::string_view run_id, const LockHost& host);

  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  // Removes the file, then lets go of the lock. In a forked child, whose copy of the lock is
  // closed at the fork, nothing: the lock stays its parent's.
  ~RunLock();

 private:
  friend struct RunLocksTesting;
  RunLock(int descriptor, std::filesystem::path path);

  int descriptor_;
  const std::filesystem::path path_;
};

// What a run's lock file tells a process of `host` about the run's owner: alive (the lock is held),
// gone (the file names this host and nobody holds its lock), or nothing (no file, another host's,
// one that cannot be read or names another run, or one removed meanwhile).
enum class RunOwner { alive, gone, unknown };
RunOwner run_owner(const std::filesystem::path& folder, std::string_view session_id, std::string_view run_id,
                   const LockHost& host);

// Removes the lock file a gone owner left, unless someone holds it by now.
void remove_left_run_lock(const std::filesystem::path& folder, std::string_view session_id,
                          std::string_view run_id);

}  // namespace quorvantis::storage
