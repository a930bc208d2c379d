// The local provider's foreground commands: the policy gate, the working directory, the child's
// environment and the process bound, then the command in a process group of its own.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "quorvantis/environment/blocking.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/path.hpp"
#include "quorvantis/environment/shell.hpp"

namespace quorvantis::environment {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempVariables[] = {"TMPDIR", "TMP", "TEMP"};

}  // namespace

EnvironmentResult<LocalEnvironmentProvider::ShellDirectory> LocalEnvironmentProvider::resolve_shell_cwd(
    const std::optional<std::string>& cwd, std::string_view not_directory_message) const {
  fs::path p = root;
  std::string requested = path::display_local_path(root);
  if (cwd) {
    auto resolved = resolve_provider_path(*cwd, AccessMode::read);
    if (!resolved) return fail(std::move(resolved.error()));
    p = std::move(*resolved);
    requested = *cwd;
  }
  auto not_directory = [&] {
    return fail(EnvironmentError::invalid_request(
        fmt::format(fmt::runtime(not_directory_message), path::display_local_path(p))));
  };
  auto where = local_io::confine(effective_allowed_paths, p);
  if (!where) return fail(EnvironmentError::access_denied(requested));
  auto fd = local_io::open_confined(*where, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (local_io::is_confinement_error(fd.error())) return fail(EnvironmentError::access_denied(requested));
    return not_directory();
  }
  return ShellDirectory{std::move(p), std::move(*fd)};
}

EnvironmentResult<fs::path> LocalEnvironmentProvider::shell_scratch_dir_path() const {
  const std::string relative = scratch_namespace.value_or("");
  auto p = resolve_scratch_relative_path(relative, AccessMode::write);
  if (!p) return p;
  auto where = local_io::confine(effective_allowed_paths, *p);
  if (!where) return fail(EnvironmentError::access_denied(path::display_local_path(*p)));
  if (const int error = local_io::mkdirs_confined(*where, 0777); error != 0) {
    return fail(local_io::map_io_error(*p, error));
  }
  return resolve_scratch_relative_path(relative, AccessMode::write);
}

EnvironmentResult<std::map<std::string, std::string>> LocalEnvironmentProvider::shell_environment(
    std::map<std::string, std::string> requested) const {
  auto scratch = shell_scratch_dir_path();
  if (!scratch) return fail(std::move(scratch.error()));
  const std::string value = path::display_local_path(*scratch);
  for (auto name : kTempVariables) requested.try_emplace(std::string(name), value);
  return requested;
}

EnvironmentResult<LocalEnvironmentProvider::PreparedLaunch> LocalEnvironmentProvider::prepare_launch(
    const std::optional<std::string>& cwd, std::map<std::string, std::string> environment,
    std::string_view not_directory_message) const {
  auto directory = resolve_shell_cwd(cwd, not_directory_message);
  if (!directory) return fail(std::move(directory.error()));
  auto env = shell_environment(std::move(environment));
  if (!env) return fail(std::move(env.error()));
  if (auto reaped = reap_local_processes(); !reaped) return fail(std::move(reaped.error()));
  auto permit = limiter->try_acquire();
  if (!permit) return fail(std::move(permit.error()));
  return PreparedLaunch{std::move(*directory), std::move(*env), std::move(*permit)};
}

namespace {

using Prepared = LocalEnvironmentProvider::PreparedLaunch;

EnvironmentResult<ShellOutput> run_prepared(const LocalEnvironmentProvider& self, Prepared& prepared,
                                            shell::PreparedCommand command, std::optional<std::uint64_t> timeout,
                                            std::string_view timeout_message, const std::atomic<bool>& cancelled) {
  shell::RunRequest request;
  request.spawn.command = std::move(command);
  request.spawn.cwd = &prepared.directory.fd;
  request.spawn.environment = std::move(prepared.environment);
  request.spawn.inherit_credential_variables = self.inherit_credential_variables;
  request.timeout_seconds = timeout;
  request.output_limit = self.max_output_bytes;
  request.timeout_message = timeout_message;
  return shell::run_local_command(std::move(request), cancelled);
}

EnvironmentResult<ShellOutput> run_shell_body(const LocalEnvironmentProvider& self, const ShellCommand& command,
                                              const std::atomic<bool>& cancelled) {
  if (cancelled.load()) return fail(EnvironmentError::provider_failed("shell command cancelled before start"));
  if (auto gate = self.policy.shell.gate_shell(command.command); !gate) return fail(std::move(gate.error()));
  if (auto whole = shell::refuse_nul_in_command(command); !whole) return fail(std::move(whole.error()));
  auto prepared = self.prepare_launch(command.cwd, command.environment, "shell cwd is not a directory: {}");
  if (!prepared) return fail(std::move(prepared.error()));
  return run_prepared(self, *prepared, shell::local_shell_command(command.command), command.timeout_seconds,
                      shell::kShellTimedOut, cancelled);
}

EnvironmentResult<ShellOutput> run_program_body(const LocalEnvironmentProvider& self, const ProgramCommand& command,
                                                const std::atomic<bool>& cancelled) {
  if (cancelled.load()) return fail(EnvironmentError::provider_failed("program cancelled before start"));
  if (auto gate = self.policy.shell.gate_program(command); !gate) return fail(std::move(gate.error()));
  if (auto whole = shell::refuse_nul_in_command(command); !whole) return fail(std::move(whole.error()));
  auto prepared = self.prepare_launch(command.cwd, command.environment, "program cwd is not a directory: {}");
  if (!prepared) return fail(std::move(prepared.error()));
  auto program = shell::local_program_command(command);
  if (!program) return fail(std::move(program.error()));
  return run_prepared(self, *prepared, std::move(*program), command.timeout_seconds, shell::kProgramTimedOut,
                      cancelled);
}

}  // namespace

EnvironmentTask<ShellOutput> LocalEnvironmentProvider::run_shell(ShellCommand command) {
  // A named body: g++ 12 destroys a lambda temporary in a co_await twice.
  auto body = [self = *this, command = std::move(command)](const std::atomic<bool>& cancelled) {
    return run_shell_body(self, command, cancelled);
  };
  co_return co_await blocking::run_cancellable(std::move(body));
}

EnvironmentTask<ShellOutput> LocalEnvironmentProvider::run_program(ProgramCommand command) {
  auto body = [self = *this, command = std::move(command)](const std::atomic<bool>& cancelled) {
    return run_program_body(self, command, cancelled);
  };
  co_return co_await blocking::run_cancellable(std::move(body));
}

ShellReviewEnvironmentContext LocalEnvironmentProvider::shell_review_context() const {
  ShellReviewEnvironmentContext out;
  for (const auto& p : effective_allowed_paths) out.allowed_paths.push_back(path::display_local_path(p));
  out.default_cwd = path::display_local_path(root);
  out.shell_platform = std::string(shell::platform_name());
  out.shell_executable = shell::shell_variable();
  return out;
}

}  // namespace quorvantis::environment
