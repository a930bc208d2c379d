// The local provider's background processes: starting, refreshing, reaping, pruning and the seven
// operations. The table's mutex is held for each refresh pass; standard-input writes happen outside
// it, and waiting sleeps on a runtime timer between passes.
#include "quorvantis/environment/local_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "quorvantis/async/sleep.hpp"
#include "quorvantis/environment/blocking.hpp"
#include "quorvantis/environment/local_provider.hpp"

namespace quorvantis::environment {

using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kWaitPass = std::chrono::milliseconds(25);
constexpr int kJoinBudgetMs = 1000;

std::unexpected<EnvironmentError> os_failed(int error_number) {
  return fail(EnvironmentError::provider_failed(local_io::os_error_text(error_number)));
}

ShellProcessSnapshot running_snapshot(const std::string& id, const LocalShellProcess& entry) {
  ShellProcessSnapshot out;
  out.process_id = id;
  out.command = entry.command;
  out.status = ShellProcessStatus::running;
  out.metadata = entry.metadata;
  return out;
}

shell::CapturedPipe join_capture(std::optional<shell::PipeReader>& reader) {
  if (!reader) return shell::CapturedPipe::failed_form();
  auto joined = reader->join(kJoinBudgetMs);
  reader.reset();
  return joined ? std::move(*joined) : shell::CapturedPipe::failed_form();
}

}  // namespace

LocalShellProcess::~LocalShellProcess() {
  if (!completed && child.pid() > 0) (void)shell::terminate_process_group(child);
}

namespace shell {

EnvironmentResult<ShellProcessSnapshot> refresh_local_shell_process(const std::string& process_id,
                                                                    LocalShellProcess& entry, bool kill) {
  if (entry.completed) return *entry.completed;
  const bool timed_out = entry.deadline && Clock::now() >= *entry.deadline;
  const bool killed = kill || timed_out;
  // The leader's raw wait status; none when someone else reaped it (its status is lost).
  std::optional<int> raw;
  bool cleanup_failed = false;
  // The group is signalled before its leader is reaped (a reaped leader's id may be reused); a
  // leader that someone else reaped leaves a group we may no longer signal, so its clean-up fails.
  if (killed) {
    // Termination ends with the group killed and the leader reaped.
    auto terminated = terminate_process_group(entry.child);
    if (terminated) {
      raw = *terminated;
    } else {
      auto known = entry.child.try_wait();
      if (known && *known) {
        raw = **known;
        cleanup_failed = true;
        (void)entry.child.reap();
      } else if (!known && known.error() == ECHILD) {
        cleanup_failed = !kill_remaining_process_group(entry.child);
      } else {
        return fail(std::move(terminated.error()));
      }
    }
  } else {
    auto waited = entry.child.try_wait();
    if (!waited && waited.error() != ECHILD) return os_failed(waited.error());
    if (waited && !*waited) return running_snapshot(process_id, entry);
    cleanup_failed = !kill_remaining_process_group(entry.child);
    if (waited) {
      raw = **waited;
      (void)entry.child.reap();
    }
  }

  shell::CapturedPipe out = join_capture(entry.stdout_reader);
  shell::CapturedPipe err = join_capture(entry.stderr_reader);
  base::JsonObject metadata = entry.metadata;
  if (timed_out) metadata["timed_out"] = true;
  if (cleanup_failed) metadata["process_group_cleanup_failed"] = true;
  add_capture_metadata(metadata, "stdout", out);
  add_capture_metadata(metadata, "stderr", err);

  ShellProcessSnapshot final_snapshot;
  final_snapshot.process_id = process_id;
  final_snapshot.command = entry.command;
  if (killed) {
    final_snapshot.status = ShellProcessStatus::killed;
  } else {
    final_snapshot.status = raw && *raw == 0 ? ShellProcessStatus::completed : ShellProcessStatus::failed;
  }
  if (raw && (*raw & 0x7f) == 0) final_snapshot.return_code = (*raw >> 8) & 0xff;
  final_snapshot.stdout = std::move(out.text);
  final_snapshot.stderr = std::move(err.text);
  final_snapshot.metadata = std::move(metadata);

  entry.completed_at = Clock::now();
  entry.completed = final_snapshot;
  entry.permit.reset();
  return final_snapshot;
}

}  // namespace shell

namespace process {

void prune_completed_processes(LocalProcessTable& table, std::size_t keep) {
  std::vector<std::pair<Clock::time_point, std::string>> finished;
  for (const auto& [id, entry] : table) {
    if (entry->completed_at) finished.emplace_back(*entry->completed_at, id);
  }
  if (finished.size() <= keep) return;
  std::stable_sort(finished.begin(), finished.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t remove = finished.size() - keep;
  for (std::size_t i = 0; i < remove; ++i) table.erase(finished[i].second);
}

}  // namespace process

namespace {

// The table's guard, or the poisoned-lock error.
auto lock_table(const LocalEnvironmentProvider& self) { return lock_or_poisoned(self.resources->processes); }

// Writes to a pipe whose reader may be gone or stalled: non-blocking with a bounded wait, and with
// SIGPIPE held back so a closed reader is an EPIPE error, never a signal to the host.
int write_to_child(int fd, std::string_view data, std::chrono::milliseconds budget) {
  const local_io::SigpipeHeldBack held_back;
  const auto until = Clock::now() + budget;
  int error = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      error = -1;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = errno;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      error = ETIMEDOUT;
      break;
    }
    pollfd entry{fd, POLLOUT, 0};
    (void)::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
  return error;
}

}  // namespace

EnvironmentResult<void> LocalEnvironmentProvider::reap_local_processes() const {
  auto table = lock_table(*this);
  if (!table) return fail(std::move(table.error()));
  for (auto& [id, entry] : **table) {
    auto refreshed = shell::refresh_local_shell_process(id, *entry, false);
    if (!refreshed) return fail(std::move(refreshed.error()));
  }
  process::prune_completed_processes(**table, max_finished_processes);
  return {};
}

EnvironmentResult<ShellProcessSnapshot> LocalEnvironmentProvider::spawn_local_process(
    PreparedLaunch launch, shell::PreparedCommand command, std::string text, base::JsonObject metadata,
    std::optional<std::uint64_t> timeout_seconds) const {
  auto deadline = shell::deadline_after(timeout_seconds);
  if (!deadline) return fail(std::move(deadline.error()));
  if (auto reaped = reap_local_processes(); !reaped) return fail(std::move(reaped.error()));
  metadata["output_limit_bytes_per_stream"] = max_output_bytes;

  shell::SpawnRequest request;
  request.command = std::move(command);
  request.cwd = &launch.directory.fd;
  request.environment = std::move(launch.environment);
  request.inherit_credential_variables = inherit_credential_variables;
  request.stdin_pipe = true;
  auto child = shell::spawn_group(request);
  if (!child) return fail(std::move(child.error()));

  auto entry = std::make_unique<LocalShellProcess>();
  entry->command = text;
  entry->deadline = *deadline;
  entry->metadata = metadata;
  entry->permit.emplace(std::move(launch.permit));
  entry->child = std::move(*child);
  const int flags = ::fcntl(entry->child.stdin_pipe.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(entry->child.stdin_pipe.get(), F_SETFL, flags | O_NONBLOCK);
  entry->stdin_pipe->fd = std::move(entry->child.stdin_pipe);
  try {
    entry->stdout_reader.emplace(std::move(entry->child.stdout_pipe), max_output_bytes);
    entry->stderr_reader.emplace(std::move(entry->child.stderr_pipe), max_output_bytes);
  } catch (const std::exception& error) {
    // The entry goes with this scope: its group is terminated and the permit returned.
    return fail(EnvironmentError::provider_failed(fmt::format(blocking::kBlockingTaskFailed, error.what())));
  }

  std::string id = fmt::format("process_{}", entry->child.pid());
  ShellProcessSnapshot snapshot = running_snapshot(id, *entry);
  auto table = lock_table(*this);
  if (!table) return fail(std::move(table.error()));
  (**table)[std::move(id)] = std::move(entry);
  return snapshot;
}

EnvironmentResult<ShellProcessSnapshot> LocalEnvironmentProvider::start_process_now(const ShellCommand& command) const {
  if (auto gate = policy.shell.gate_shell(command.command); !gate) return fail(std::move(gate.error()));
  if (auto whole = shell::refuse_nul_in_command(command); !whole) return fail(std::move(whole.error()));
  auto launch = prepare_launch(command.cwd, command.environment, "shell cwd is not a directory: {}");
  if (!launch) return fail(std::move(launch.error()));
  return spawn_local_process(std::move(*launch), shell::local_shell_command(command.command), command.command,
                             shell::shell_process_metadata(command), command.timeout_seconds);
}

EnvironmentResult<ShellProcessSnapshot> LocalEnvironmentProvider::start_program_now(
    const ProgramCommand& command) const {
  if (auto gate = policy.shell.gate_program(command); !gate) return fail(std::move(gate.error()));
  if (auto whole = shell::refuse_nul_in_command(command); !whole) return fail(std::move(whole.error()));
  auto launch = prepare_launch(command.cwd, command.environment, "shell cwd is not a directory: {}");
  if (!launch) return fail(std::move(launch.error()));
  auto program = shell::local_program_command(command);
  if (!program) return fail(std::move(program.error()));
  return spawn_local_process(std::move(*launch), std::move(*program), command.display_command(),
                             shell::program_process_metadata(command), command.timeout_seconds);
}

EnvironmentResult<ShellProcessSnapshot> LocalEnvironmentProvider::wait_process_pass(
    const std::string& process_id) const {
  auto table = lock_table(*this);
  if (!table) return fail(std::move(table.error()));
  const auto it = (*table)->find(process_id);
  if (it == (*table)->end()) return fail(EnvironmentError::not_found(process_id));
  auto snapshot = shell::refresh_local_shell_process(process_id, *it->second, false);
  if (!snapshot) return snapshot;
  process::prune_completed_processes(**table, max_finished_processes);
  return snapshot;
}

EnvironmentResult<std::vector<ShellProcessSnapshot>> LocalEnvironmentProvider::list_processes_now() const {
  auto table = lock_table(*this);
  if (!table) return fail(std::move(table.error()));
  std::vector<ShellProcessSnapshot> out;
  for (auto& [id, entry] : **table) {
    auto snapshot = shell::refresh_local_shell_process(id, *entry, false);
    if (!snapshot) return fail(std::move(snapshot.error()));
    out.push_back(std::move(*snapshot));
  }
  process::prune_completed_processes(**table, max_finished_processes);
  return out;
}

EnvironmentResult<ShellProcessSnapshot> LocalEnvironmentProvider::input_process_now(const std::string& process_id,
                                                                                    const std::string& text,
                                                                                    bool close_stdin) const {
  std::shared_ptr<LocalProcessStdin> input;
  {
    auto table = lock_table(*this);
    if (!table) return fail(std::move(table.error()));
    const auto it = (*table)->find(process_id);
    if (it == (*table)->end()) return fail(EnvironmentError::not_found(process_id));
    input = it->second->stdin_pipe;
  }
  {
    std::lock_guard writer(input->mutex);
    if (!input->fd) return fail(EnvironmentError::invalid_request(fmt::format("stdin is closed for process: {}", process_id)));
    std::string line = text;
    line += '\n';
    const int error = write_to_child(input->fd.get(), line, stdin_write_timeout);
    if (error == -1) return fail(EnvironmentError::provider_failed("failed to write whole buffer"));
    if (error == ETIMEDOUT) {
      return fail(EnvironmentError::provider_failed(fmt::format(
          "standard input of process {} accepted no more data within {} ms", process_id, stdin_write_timeout.count())));
    }
    if (error != 0) return os_failed(error);
    if (close_stdin) input->fd = local_io::Fd();
  }
  auto table = lock_table(*this);
  if (!table) return fail(std::move(table.error()));
  const auto it = (*table)->find(process_id);
  if (it == (*table)->end()) return fail(EnvironmentError::not_found(process_id));
  return shell::refresh_local_shell_process(process_id, *it->second, false);
}

EnvironmentResult<ShellProcessSnapshot> LocalEnvironmentProvider::signal_process_now(const std::string& process_id,
                                                                                     std::int32_t signal) const {
  auto table = lock_table(*this);
  if (!table) return fail(std::move(table.error()));
  const auto it = (*table)->find(process_id);
  if (it == (*table)->end()) return fail(EnvironmentError::not_found(process_id));
  LocalShellProcess& entry = *it->second;
  if (signal < 1 || signal > 31) {
    return fail(EnvironmentError::invalid_request(fmt::format("unsupported Unix signal: {}", signal)));
  }
  // A finished group's id may belong to another group by now: nothing is sent.
  if (entry.completed) return os_failed(ESRCH);
  if (auto sent = shell::signal_process_group(entry.child, signal); !sent) return fail(std::move(sent.error()));
  return shell::refresh_local_shell_process(process_id, entry, false);
}

EnvironmentResult<ShellProcessSnapshot> LocalEnvironmentProvider::kill_process_now(const std::string& process_id) const {
  auto table = lock_table(*this);
  if (!table) return fail(std::move(table.error()));
  const auto it = (*table)->find(process_id);
  if (it == (*table)->end()) return fail(EnvironmentError::not_found(process_id));
  auto snapshot = shell::refresh_local_shell_process(process_id, *it->second, true);
  if (!snapshot) return snapshot;
  process::prune_completed_processes(**table, max_finished_processes);
  return snapshot;
}

// Each body runs on the blocking pool over a copy of the provider.
EnvironmentTask<ShellProcessSnapshot> LocalEnvironmentProvider::start_process(ShellCommand command) {
  auto body = [self = *this, command = std::move(command)]() { return self.start_process_now(command); };
  co_return co_await blocking::run(std::move(body));
}

EnvironmentTask<ShellProcessSnapshot> LocalEnvironmentProvider::start_program(ProgramCommand command) {
  auto body = [self = *this, command = std::move(command)]() { return self.start_program_now(command); };
  co_return co_await blocking::run(std::move(body));
}

EnvironmentTask<ShellProcessSnapshot> LocalEnvironmentProvider::wait_process(std::string process_id,
                                                                             std::uint64_t timeout_seconds) {
  auto deadline = shell::deadline_after(timeout_seconds);
  if (!deadline) co_return fail(std::move(deadline.error()));
  // Passes on the blocking pool; between them the wait sleeps on a runtime timer, so a long wait
  // holds no pool thread and ends with its caller.
  for (;;) {
    auto body = [self = *this, process_id]() { return self.wait_process_pass(process_id); };
    auto snapshot = co_await blocking::run(std::move(body));
    if (!snapshot) co_return snapshot;
    if (snapshot->status != ShellProcessStatus::running || timeout_seconds == 0) co_return snapshot;
    if (Clock::now() >= **deadline) co_return snapshot;
    co_await async::sleep_for(kWaitPass);
  }
}

EnvironmentTask<std::vector<ShellProcessSnapshot>> LocalEnvironmentProvider::list_processes() {
  auto body = [self = *this]() { return self.list_processes_now(); };
  co_return co_await blocking::run(std::move(body));
}

EnvironmentTask<ShellProcessSnapshot> LocalEnvironmentProvider::input_process(std::string process_id, std::string text,
                                                                              bool close_stdin) {
  auto body = [self = *this, process_id = std::move(process_id), text = std::move(text), close_stdin]() {
    return self.input_process_now(process_id, text, close_stdin);
  };
  co_return co_await blocking::run(std::move(body));
}

EnvironmentTask<ShellProcessSnapshot> LocalEnvironmentProvider::signal_process(std::string process_id,
                                                                               std::int32_t signal) {
  auto body = [self = *this, process_id = std::move(process_id), signal]() {
    return self.signal_process_now(process_id, signal);
  };
  co_return co_await blocking::run(std::move(body));
}

EnvironmentTask<ShellProcessSnapshot> LocalEnvironmentProvider::kill_process(std::string process_id) {
  auto body = [self = *this, process_id = std::move(process_id)]() { return self.kill_process_now(process_id); };
  co_return co_await blocking::run(std::move(body));
}

}  // namespace quorvantis::environment
