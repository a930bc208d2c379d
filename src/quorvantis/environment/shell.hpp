#pragma once
// Host commands in process groups of their own: command lines, starting a group leader with
// posix_spawn (fork is unsafe in a multithreaded host), reading its pipes on reader threads,
// waiting, terminating and signalling the group, and the metadata written into results. Shared by
// foreground commands and background processes. Everything here blocks.

#include <spawn.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/environment/error.hpp"
#include "quorvantis/environment/local/fs.hpp"
#include "quorvantis/environment/types.hpp"

namespace quorvantis::environment::shell {

inline constexpr std::string_view kShellTimedOut = "shell command timed out";
inline constexpr std::string_view kProgramTimedOut = "program timed out";

// Host variables whose names hold one of these words (in any case) look like credentials: they are
// not passed on to commands unless the command's environment sets them or the provider opts in, so a
// model (or a prompt injected into what it reads) cannot print the host's secrets.
inline constexpr std::string_view kCredentialNameWords[] = {"key", "secret", "token", "password", "credential"};

// Whether a host variable's name looks like a credential's.
bool is_credential_variable(std::string_view name);

// A program and its arguments (the program is not repeated among them).
struct PreparedCommand {
  std::string program;
  std::vector<std::string> args;
};

// What one reader kept of one output stream.
struct CapturedPipe {
  std::string text;
  std::uint64_t bytes = 0;
  std::uint64_t captured_bytes = 0;
  bool truncated = false;
  bool drain_timed_out = false;
  bool capture_failed = false;

  static CapturedPipe drain_timed_out_form() { return {"", 0, 0, true, true, false}; }
  static CapturedPipe failed_form() { return {"", 0, 0, true, false, true}; }
};

// How a child starts.
struct SpawnRequest {
  PreparedCommand command;
  // The working directory, opened (entered in the child before the program runs).
  const local_io::Fd* cwd = nullptr;
  // Added on top of the host's environment, replacing variables of the same name.
  std::map<std::string, std::string> environment;
  bool inherit_credential_variables = false;
  // A pipe for standard input; otherwise it reads /dev/null.
  bool stdin_pipe = false;
};

// A started process-group leader and the parent's ends of its pipes.
//
// The group's id is the leader's process id, which the system may give to another process once the
// leader is reaped. So the leader stays unreaped (a zombie once it exits) until the group has had
// its last signal: exits are observed without reaping, and `reap` ends all signalling.
class GroupChild {
 public:
  GroupChild() = default;
  GroupChild(GroupChild&&) noexcept = default;
  GroupChild& operator=(GroupChild&&) noexcept = default;

  pid_t pid() const { return pid_; }
  // Reaps exited members of the group that are our children, the leader excepted; the leader's raw
  // wait status once it has exited (remembered), none while it runs, or errno (ECHILD: someone
  // else reaped it).
  std::expected<std::optional<int>, int> try_wait();
  // Closes standard input, waits until the leader has exited and reaps it and the group's members
  // that are our children; the leader's raw wait status, or errno. Nothing is sent to the group
  // afterwards.
  std::expected<int, int> reap();
  // Waits at most `milliseconds` for the leader to exit (no reaping).
  void wait_exit_event(int milliseconds) const;
  // Sends `signal` to the group while its id is known to be ours, that is while the leader is not
  // reaped; 0 or errno (ESRCH after `reap`, ECHILD when someone else reaped the leader).
  int signal_group(int signal) const;

  local_io::Fd stdin_pipe;
  local_io::Fd stdout_pipe;
  local_io::Fd stderr_pipe;

 private:
  friend EnvironmentResult<GroupChild> spawn_group(const SpawnRequest& request);
  pid_t pid_ = -1;
  local_io::Fd pidfd_;
  std::optional<int> status_;
  bool reaped_ = false;
};

// The attributes and file actions of one posix_spawn call, released with it.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttributes() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// A pipe whose two ends (read, write) close on exec, so a child keeps only what it is given; or
// errno.
std::expected<std::pair<local_io::Fd, local_io::Fd>, int> make_pipe();

// The operating system the program is built for, lower case ("linux", "macos").
std::string_view platform_name();
// SHELL when it is set and valid text.
std::optional<std::string> shell_variable();
std::string local_shell_executable();
PreparedCommand local_shell_command(std::string_view text);
EnvironmentResult<PreparedCommand> local_program_command(const ProgramCommand& command);
// InvalidRequest naming the part of a command that holds a NUL byte: the system reads each text
// only up to it, so a different command would run. The command text, the program and its arguments
// are quoted; of an environment entry only the name, since values may be secrets.
EnvironmentResult<void> refuse_nul_in_command(const ShellCommand& command);
EnvironmentResult<void> refuse_nul_in_command(const ProgramCommand& command);
// ProviderFailed with the system error's text when the child cannot be started.
EnvironmentResult<GroupChild> spawn_group(const SpawnRequest& request);

// Reads `fd` to its end, keeping at most `limit` bytes; errno on a read error.
std::expected<CapturedPipe, int> read_child_pipe(local_io::Fd fd, std::uint64_t limit);

// A reader thread of one pipe, joined with a budget.
class PipeReader {
 public:
  // Throws std::system_error when the thread cannot be started.
  PipeReader(local_io::Fd fd, std::uint64_t limit);
  // Waits up to `budget_ms` for the reader: its capture, the drain-timed-out form when it is late
  // (the thread goes on alone), or ProviderFailed with the read error's text.
  EnvironmentResult<CapturedPipe> join(int budget_ms = 1000);
  // Whether the reader has finished.
  bool finished() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// SIGTERM to the group, 250 ms of grace, then SIGKILL; reaps the leader and answers its raw wait
// status.
EnvironmentResult<int> terminate_process_group(GroupChild& child);
// SIGKILL to the group; a group already gone is no error, a leader reaped by someone else is (the
// group may live on, but its id is no longer known to be ours).
EnvironmentResult<void> kill_remaining_process_group(const GroupChild& child);
// InvalidRequest "unsupported Unix signal: {}" outside 1 to 31.
EnvironmentResult<void> signal_process_group(const GroupChild& child, std::int32_t signal);

// The status of a raw wait status: -1 when a signal ended the leader, else its exit code.
std::int32_t exit_status(int raw);

void add_capture_metadata(base::JsonObject& metadata, std::string_view prefix, const CapturedPipe& capture);
base::JsonObject process_metadata(std::optional<std::uint64_t> timeout_seconds, const std::optional<std::string>& cwd,
                                  const std::map<std::string, std::string>& environment, std::string_view mode);
base::JsonObject shell_process_metadata(const ShellCommand& command);
base::JsonObject program_process_metadata(const ProgramCommand& command);

struct RunRequest {
  SpawnRequest spawn;
  std::optional<std::uint64_t> timeout_seconds;
  std::uint64_t output_limit = 0;
  std::string_view timeout_message = kShellTimedOut;
};

// Runs a prepared command to its end, its timeout, or the caller's cancellation.
EnvironmentResult<ShellOutput> run_local_command(RunRequest request, const std::atomic<bool>& cancelled);

// The deadline of a time limit, or InvalidRequest "timeout_seconds exceeds the supported duration".
EnvironmentResult<std::optional<std::chrono::steady_clock::time_point>> deadline_after(
    std::optional<std::uint64_t> timeout_seconds);

}  // namespace quorvantis::environment::shell
