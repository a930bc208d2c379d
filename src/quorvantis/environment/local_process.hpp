#pragma once
// The local provider's background processes: one table for every copy of a provider, each entry a
// process group with its two reader threads. A process counts as running until an operation
// notices its end (reaping happens before every command and start, and in every table operation);
// from then on its final snapshot is fixed. Finished entries beyond the newest 64 are pruned.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quorvantis/base/json.hpp"
#include "quorvantis/environment/local_limiter.hpp"
#include "quorvantis/environment/shell.hpp"
#include "quorvantis/environment/types.hpp"

namespace quorvantis::environment {

// The parent's end of a background child's standard input. Writes happen outside the table's lock
// (a child that does not read would otherwise stall every table operation); one writer at a time.
struct LocalProcessStdin {
  std::mutex mutex;
  local_io::Fd fd;
};

struct LocalShellProcess {
  using Clock = std::chrono::steady_clock;

  LocalShellProcess() = default;
  LocalShellProcess(const LocalShellProcess&) = delete;
  LocalShellProcess& operator=(const LocalShellProcess&) = delete;
  // A process still counted as running has its group terminated (SIGTERM, 250 ms, SIGKILL); the
  // reader threads end by themselves when their pipes close; the permit goes back.
  ~LocalShellProcess();

  std::string command;
  std::optional<ShellProcessSnapshot> completed;
  std::optional<Clock::time_point> deadline;
  std::optional<Clock::time_point> completed_at;
  std::optional<shell::PipeReader> stdout_reader;
  std::optional<shell::PipeReader> stderr_reader;
  base::JsonObject metadata;
  std::optional<LocalExecutionPermit> permit;
  shell::GroupChild child;
  std::shared_ptr<LocalProcessStdin> stdin_pipe = std::make_shared<LocalProcessStdin>();
};

using LocalProcessTable = std::map<std::string, std::unique_ptr<LocalShellProcess>>;

namespace shell {
// Notices the end of one entry (or ends it, with `kill`); called with the table locked. A leader
// that someone else reaped (ECHILD) is recorded as failed without a return code, and its group gets
// no signal: its clean-up is reported as failed.
EnvironmentResult<ShellProcessSnapshot> refresh_local_shell_process(const std::string& process_id,
                                                                    LocalShellProcess& entry, bool kill);
}  // namespace shell

namespace process {
// Removes the oldest completions until `keep` finished entries remain (ties: smaller id first).
void prune_completed_processes(LocalProcessTable& table, std::size_t keep);
// How long a write to a child's standard input may wait for room in the pipe.
inline constexpr std::chrono::milliseconds kDefaultStdinWriteTimeout{10'000};
}  // namespace process

}  // namespace quorvantis::environment
