#include "quorvantis/environment/shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "quorvantis/base/ascii.hpp"
#include "quorvantis/base/debug_quote.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/environment/local/io.hpp"

extern char** environ;

namespace quorvantis::environment::shell {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using local_io::Fd;

namespace {

constexpr int kPollMs = 25;
constexpr auto kTerminateGrace = std::chrono::milliseconds(250);
constexpr std::size_t kReadChunk = 8192;

std::atomic<bool> reader_start_fails{false};
std::atomic<int> reader_read_error{0};

EnvironmentError failed(int error_number) {
  return EnvironmentError::provider_failed(local_io::os_error_text(error_number));
}

// errno values that mean the group is gone already.
bool group_gone(int error_number) { return error_number == ESRCH || error_number == ENOENT || error_number == EINVAL; }

// The host environment without the credential variables (unless kept), the request on top.
std::vector<std::string> child_environment(const SpawnRequest& request) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (request.environment.contains(std::string(name))) continue;
    if (!request.inherit_credential_variables && is_credential_variable(name)) continue;
    out.emplace_back(text);
  }
  for (const auto& [name, value] : request.environment) out.push_back(name + "=" + value);
  return out;
}

// The program as the child's own PATH finds it (relative entries from the child's directory).
std::string find_program(const std::string& program, const std::vector<std::string>& environment, int cwd_fd) {
  if (program.find('/') != std::string::npos) return program;
  std::string search = "/bin:/usr/bin";
  for (const auto& entry : environment) {
    if (entry.starts_with("PATH=")) search = entry.substr(5);
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = search.find(':', start);
    std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat status {};
    if (::faccessat(cwd_fd, candidate.c_str(), X_OK, 0) == 0 && ::fstatat(cwd_fd, candidate.c_str(), &status, 0) == 0 &&
        S_ISREG(status.st_mode)) {
      return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

}  // namespace

bool is_credential_variable(std::string_view name) {
  const std::string lower = base::ascii_lowercase(name);
  return std::any_of(std::begin(kCredentialNameWords), std::end(kCredentialNameWords),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

std::expected<std::pair<Fd, Fd>, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return std::make_pair(Fd(fds[0]), Fd(fds[1]));
}

std::string_view platform_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unix";
#endif
}

std::optional<std::string> shell_variable() {
  const char* value = std::getenv("SHELL");
  if (value != nullptr && base::utf8_valid(value)) return std::string(value);
  return std::nullopt;
}

std::string local_shell_executable() { return shell_variable().value_or("/bin/sh"); }

PreparedCommand local_shell_command(std::string_view text) {
  PreparedCommand out;
  out.program = local_shell_executable();
  const std::string stem = fs::path(out.program).stem().string();
  const bool cmd = stem.size() == 3 && base::utf8_valid(stem) &&
                   std::equal(stem.begin(), stem.end(), "cmd", [](char a, char b) { return (a | 0x20) == b; });
  out.args = {cmd ? "/C" : "-lc", std::string(text)};
  return out;
}

EnvironmentResult<PreparedCommand> local_program_command(const ProgramCommand& command) {
  if (command.program.empty()) return std::unexpected(EnvironmentError::invalid_request("program must not be empty"));
  return PreparedCommand{command.program, command.args};
}

namespace {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

EnvironmentResult<void> nul_refusal(std::string part) {
  return std::unexpected(EnvironmentError::invalid_request(part + " contains a NUL byte"));
}

EnvironmentResult<void> refuse_nul_in_environment(const std::map<std::string, std::string>& environment) {
  for (const auto& [name, value] : environment) {
    if (holds_nul(name)) return nul_refusal("environment variable name " + base::debug_quote(name));
    if (holds_nul(value)) return nul_refusal("value of environment variable " + base::debug_quote(name));
  }
  return {};
}

}  // namespace

EnvironmentResult<void> refuse_nul_in_command(const ShellCommand& command) {
  if (holds_nul(command.command)) return nul_refusal("shell command " + base::debug_quote(command.command));
  return refuse_nul_in_environment(command.environment);
}

EnvironmentResult<void> refuse_nul_in_command(const ProgramCommand& command) {
  if (holds_nul(command.program)) return nul_refusal("program " + base::debug_quote(command.program));
  for (std::size_t i = 0; i < command.args.size(); ++i) {
    if (holds_nul(command.args[i])) {
      return nul_refusal(fmt::format("program argument {} {}", i + 1, base::debug_quote(command.args[i])));
    }
  }
  return refuse_nul_in_environment(command.environment);
}

EnvironmentResult<GroupChild> spawn_group(const SpawnRequest& request) {
  const std::vector<std::string> environment = child_environment(request);
  const int cwd_fd = request.cwd != nullptr ? request.cwd->get() : AT_FDCWD;
  const std::string program = find_program(request.command.program, environment, cwd_fd);
  if (program.empty()) return std::unexpected(failed(ENOENT));

  auto out = make_pipe();
  if (!out) return std::unexpected(failed(out.error()));
  auto err = make_pipe();
  if (!err) return std::unexpected(failed(err.error()));
  std::optional<std::pair<Fd, Fd>> in;
  if (request.stdin_pipe) {
    auto made = make_pipe();
    if (!made) return std::unexpected(failed(made.error()));
    in = std::move(*made);
  }

  SpawnAttributes spawn;
  // A group of its own (pgid = pid), no blocked signals, SIGPIPE at its default even when the host
  // ignores it (a Python host does).
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setpgroup(&spawn.attr_, 0);
  ::posix_spawnattr_setsigmask(&spawn.attr_, &none);
  ::posix_spawnattr_setsigdefault(&spawn.attr_, &defaults);
  ::posix_spawnattr_setflags(&spawn.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (in) {
    ::posix_spawn_file_actions_adddup2(&spawn.actions_, in->first.get(), STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&spawn.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&spawn.actions_, out->second.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&spawn.actions_, err->second.get(), STDERR_FILENO);
  if (request.cwd != nullptr) ::posix_spawn_file_actions_addfchdir_np(&spawn.actions_, request.cwd->get());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.command.program.c_str()));
  for (const auto& arg : request.command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &spawn.actions_, &spawn.attr_, argv.data(), envp.data());
  if (error != 0) return std::unexpected(failed(error));

  GroupChild child;
  child.pid_ = pid;
  child.pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  child.stdout_pipe = std::move(out->first);
  child.stderr_pipe = std::move(err->first);
  if (in) child.stdin_pipe = std::move(in->second);
  return child;
}

namespace {

// The raw status waitpid would answer for the child that waitid reported.
int raw_wait_status(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xff) << 8;
    case CLD_KILLED: return info.si_status & 0x7f;
    case CLD_DUMPED: return (info.si_status & 0x7f) | 0x80;
    default: return 0;
  }
}

// An exited child of ours among `id` without reaping it: 0, with `info.si_pid` 0 when none has
// exited; or errno (ECHILD: no child of ours matches).
int peek_exited_child(idtype_t type, pid_t id, siginfo_t& info) {
  for (;;) {
    info = siginfo_t{};
    if (::waitid(type, static_cast<id_t>(id), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

std::expected<std::optional<int>, int> GroupChild::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(ECHILD);
  for (;;) {
    siginfo_t info;
    if (peek_exited_child(P_PGID, pid_, info) != 0 || info.si_pid == 0) break;
    if (info.si_pid == pid_) {
      status_ = raw_wait_status(info);
      return status_;
    }
    int raw = 0;
    while (::waitpid(info.si_pid, &raw, WNOHANG) < 0 && errno == EINTR) {
    }
  }
  // The leader may have left its group: ask it directly.
  siginfo_t info;
  if (const int error = peek_exited_child(P_PID, pid_, info); error != 0) return std::unexpected(error);
  if (info.si_pid == pid_) status_ = raw_wait_status(info);
  return status_;
}

std::expected<int, int> GroupChild::reap() {
  stdin_pipe = Fd();
  if (reaped_) return *status_;
  if (pid_ <= 0) return std::unexpected(ECHILD);
  while (!status_) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) {
      status_ = raw_wait_status(info);
    } else if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
  // While the leader is unreaped the group's id is ours, so its members among our children are ours.
  bool leader_reaped = false;
  for (;;) {
    int raw = 0;
    const pid_t reaped = ::waitpid(-pid_, &raw, WNOHANG);
    if (reaped > 0) {
      leader_reaped = leader_reaped || reaped == pid_;
      continue;
    }
    if (reaped < 0 && errno == EINTR) continue;
    break;
  }
  if (!leader_reaped) {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  reaped_ = true;
  return *status_;
}

int GroupChild::signal_group(int signal) const {
  if (pid_ <= 0 || reaped_) return ESRCH;
  // Someone else may have reaped the leader: then its id may be anyone's by now.
  siginfo_t info;
  if (const int error = peek_exited_child(P_PID, pid_, info); error != 0) return error;
  return ::killpg(pid_, signal) == 0 ? 0 : errno;
}

void GroupChild::wait_exit_event(int milliseconds) const {
  if (milliseconds <= 0) return;
  if (!pidfd_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return;
  }
  pollfd entry{pidfd_.get(), POLLIN, 0};
  ::poll(&entry, 1, milliseconds);
}

std::expected<CapturedPipe, int> read_child_pipe(Fd fd, std::uint64_t limit) {
  CapturedPipe out;
  if (!fd) return out;
  std::string kept;
  kept.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kReadChunk)));
  char buffer[kReadChunk];
  for (;;) {
    if (const int injected = reader_read_error.load(); injected != 0) return std::unexpected(injected);
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.bytes = base::saturating_add(out.bytes, static_cast<std::uint64_t>(n));
    const std::uint64_t room = limit - std::min<std::uint64_t>(limit, kept.size());
    kept.append(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(room, static_cast<std::uint64_t>(n))));
  }
  out.captured_bytes = kept.size();
  out.truncated = out.captured_bytes < out.bytes;
  out.text = base::utf8_lossy(kept);
  return out;
}

struct PipeReader::State {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  std::expected<CapturedPipe, int> result{CapturedPipe{}};
};

PipeReader::PipeReader(Fd fd, std::uint64_t limit) : state_(std::make_shared<State>()) {
  if (reader_start_fails.load()) throw std::system_error(EAGAIN, std::generic_category(), "reader thread");
  // The thread owns what it uses: a reader abandoned after its budget goes on until its pipe closes.
  std::thread([state = state_, fd = std::move(fd), limit]() mutable {
    auto result = read_child_pipe(std::move(fd), limit);
    std::lock_guard lock(state->mutex);
    state->result = std::move(result);
    state->done = true;
    state->done_signal.notify_all();
  }).detach();
}

bool PipeReader::finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

EnvironmentResult<CapturedPipe> PipeReader::join(int budget_ms) {
  std::unique_lock lock(state_->mutex);
  if (!state_->done_signal.wait_for(lock, std::chrono::milliseconds(budget_ms), [&] { return state_->done; })) {
    return CapturedPipe::drain_timed_out_form();
  }
  if (!state_->result) return std::unexpected(failed(state_->result.error()));
  return std::move(*state_->result);
}

EnvironmentResult<void> kill_remaining_process_group(const GroupChild& child) {
  if (const int error = child.signal_group(SIGKILL); error != 0 && !group_gone(error)) {
    return std::unexpected(failed(error));
  }
  return {};
}

EnvironmentResult<int> terminate_process_group(GroupChild& child) {
  if (const int error = child.signal_group(SIGTERM); error != 0 && !group_gone(error)) {
    return std::unexpected(failed(error));
  }
  const auto grace = Clock::now() + kTerminateGrace;
  for (;;) {
    auto status = child.try_wait();
    if (!status) return std::unexpected(failed(status.error()));
    if (*status) break;
    const auto now = Clock::now();
    if (now >= grace) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace - now).count();
    child.wait_exit_event(static_cast<int>(std::min<long long>(kPollMs, left + 1)));
  }
  if (auto ok = kill_remaining_process_group(child); !ok) return base::forward_error(std::move(ok));
  auto status = child.reap();
  if (!status) return std::unexpected(failed(status.error()));
  return *status;
}

EnvironmentResult<void> signal_process_group(const GroupChild& child, std::int32_t signal) {
  if (signal < 1 || signal > 31) {
    return std::unexpected(EnvironmentError::invalid_request(fmt::format("unsupported Unix signal: {}", signal)));
  }
  if (const int error = child.signal_group(signal); error != 0) return std::unexpected(failed(error));
  return {};
}

std::int32_t exit_status(int raw) {
  if ((raw & 0x7f) != 0) return -1;
  return (raw >> 8) & 0xff;
}

void add_capture_metadata(base::JsonObject& metadata, std::string_view prefix, const CapturedPipe& capture) {
  const std::string p(prefix);
  metadata[p + "_bytes"] = capture.bytes;
  metadata[p + "_captured_bytes"] = capture.captured_bytes;
  metadata[p + "_truncated"] = capture.truncated;
  if (capture.drain_timed_out) metadata[p + "_drain_timed_out"] = true;
  if (capture.capture_failed) metadata[p + "_capture_failed"] = true;
}

base::JsonObject process_metadata(std::optional<std::uint64_t> timeout_seconds, const std::optional<std::string>& cwd,
                                  const std::map<std::string, std::string>& environment, std::string_view mode) {
  base::JsonObject out;
  if (timeout_seconds) out["timeout_seconds"] = *timeout_seconds;
  if (cwd) out["cwd"] = *cwd;
  if (!environment.empty()) {
    base::Json names = base::Json::array();
    for (const auto& [name, value] : environment) names.push_back(name);
    out["environment_variables"] = std::move(names);
  }
  out["execution_mode"] = std::string(mode);
  out["process_isolation"] = "unix_process_group";
  return out;
}

base::JsonObject shell_process_metadata(const ShellCommand& command) {
  return process_metadata(command.timeout_seconds, command.cwd, command.environment, "shell");
}

base::JsonObject program_process_metadata(const ProgramCommand& command) {
  return process_metadata(command.timeout_seconds, command.cwd, command.environment, "program");
}

EnvironmentResult<std::optional<Clock::time_point>> deadline_after(std::optional<std::uint64_t> timeout_seconds) {
  if (!timeout_seconds) return std::optional<Clock::time_point>();
  const auto now = Clock::now();
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (*timeout_seconds >= static_cast<std::uint64_t>(left)) {
    return std::unexpected(EnvironmentError::invalid_request("timeout_seconds exceeds the supported duration"));
  }
  return std::optional<Clock::time_point>(now + std::chrono::seconds(static_cast<long long>(*timeout_seconds)));
}

namespace {

// Owns a running foreground child: disposed of while armed, it kills whatever is left of the group.
struct ForegroundProcessGuard {
  GroupChild child;
  bool armed = true;
  ~ForegroundProcessGuard() {
    if (armed) {
      (void)kill_remaining_process_group(child);
      // Reap the leader so no zombie is left behind.
      (void)child.reap();
    }
  }
};

}  // namespace

EnvironmentResult<ShellOutput> run_local_command(RunRequest request, const std::atomic<bool>& cancelled) {
  auto deadline = deadline_after(request.timeout_seconds);
  if (!deadline) return base::forward_error(std::move(deadline));
  auto spawned = spawn_group(request.spawn);
  if (!spawned) return base::forward_error(std::move(spawned));
  ForegroundProcessGuard guard{std::move(*spawned)};
  PipeReader out(std::move(guard.child.stdout_pipe), request.output_limit);
  PipeReader err(std::move(guard.child.stderr_pipe), request.output_limit);

  int raw = 0;
  bool timed_out = false;
  for (;;) {
    auto status = guard.child.try_wait();
    if (!status) return std::unexpected(failed(status.error()));
    if (*status) {
      if (auto ok = kill_remaining_process_group(guard.child); !ok) return base::forward_error(std::move(ok));
      raw = **status;
      (void)guard.child.reap();
      break;
    }
    if (cancelled.load()) {
      auto ended = terminate_process_group(guard.child);
      if (!ended) return base::forward_error(std::move(ended));
      raw = *ended;
      break;
    }
    const auto now = Clock::now();
    if (*deadline && now >= **deadline) {
      auto ended = terminate_process_group(guard.child);
      if (!ended) return base::forward_error(std::move(ended));
      raw = *ended;
      timed_out = true;
      break;
    }
    int wait_ms = kPollMs;
    if (*deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(**deadline - now).count() + 1;
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left));
    }
    guard.child.wait_exit_event(wait_ms);
  }
  guard.armed = false;

  auto stdout_capture = out.join();
  if (!stdout_capture) return base::forward_error(std::move(stdout_capture));
  auto stderr_capture = err.join();
  if (!stderr_capture) return base::forward_error(std::move(stderr_capture));

  ShellOutput result;
  add_capture_metadata(result.metadata, "stdout", *stdout_capture);
  add_capture_metadata(result.metadata, "stderr", *stderr_capture);
  result.stdout = std::move(stdout_capture->text);
  result.stderr = std::move(stderr_capture->text);
  if (timed_out) {
    result.metadata["timed_out"] = true;
    result.metadata["timeout_seconds"] = *request.timeout_seconds;
    if (!result.stderr.empty() && !result.stderr.ends_with('\n')) result.stderr += '\n';
    result.stderr += request.timeout_message;
  }
  result.status = exit_status(raw);
  return result;
}

// The seams' setters: declared in local_provider_testing.hpp, so only test code can reach them.
namespace testing {
void fail_reader_start(bool on) { reader_start_fails.store(on); }
void fail_reader_reads(int error_number) { reader_read_error.store(error_number); }
}  // namespace testing

}  // namespace quorvantis::environment::shell
