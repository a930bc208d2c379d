// The 27 operations of the in-process service. Each runs the same steps, leaving out those that do
// not apply: the environment check, its own validation, one provider call (a failure keeps its
// kind and message and records nothing), the journal entry of a mutation, and the result.
// Values passed to awaited calls are named locals: GCC 12 destroys an aggregate temporary built
// inside a co_await expression twice.
#include <utility>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/envd/convert.hpp"
#include "quorvantis/envd/local_envd.hpp"
#include "quorvantis/envd/protocol.hpp"

namespace quorvantis::envd {

inline constexpr std::string_view kLocalEnvdNoStopMessage = "local envd does not support explicit stop";
inline constexpr std::string_view kLocalEnvdNoCleanupMessage = "local envd does not support idle cleanup";

namespace {

std::unexpected<EnvdError> local_envd_failure(const environment::EnvironmentError& error) {
  return std::unexpected(EnvdError::from_environment(error));
}

request::Bytes local_envd_bytes(std::string_view text) { return {text.begin(), text.end()}; }

template <class Request>
environment::ShellCommand local_envd_shell_command(Request&& params) {
  return fields_as<environment::ShellCommand>(std::forward<Request>(params));
}

EnvdResult<types::ProcessSnapshot> local_envd_process(
    environment::EnvironmentResult<environment::ShellProcessSnapshot> got) {
  if (!got) return local_envd_failure(got.error());
  return convert::process_to_envd(std::move(*got));
}

// A mutation's result from its journal entry.
EnvdResult<request::MutationResult> local_envd_mutation(EnvdResult<std::pair<std::string, std::uint64_t>> recorded) {
  if (!recorded) return base::forward_error(std::move(recorded));
  return request::MutationResult{.state_version = recorded->second, .operation_id = std::move(recorded->first)};
}

}  // namespace

#define QUORVANTIS_LOCAL_ENVD_CHECK(id)                                             \
  if (auto checked = check_environment(id); !checked) {                              \
    co_return base::forward_error(std::move(checked));                           \
  }

EnvdCall<request::InitializeEnvdResult> LocalEnvd::initialize(request::InitializeEnvdRequest params) {
  if (auto valid = validate_envd_initialize(params); !valid) co_return base::forward_error(std::move(valid));
  co_return request::InitializeEnvdResult{.protocol = envd_protocol_identity(),
                                          .service_name = std::string(kServiceName),
                                          .metadata = {}};
}

EnvdCall<types::EnvironmentDescriptor> LocalEnvd::open_environment(request::OpenEnvironmentRequest params) {
  if (params.environment_id) {
    QUORVANTIS_LOCAL_ENVD_CHECK(*params.environment_id)
  }
  co_return descriptor();
}

EnvdCall<types::EnvironmentStateSnapshot> LocalEnvd::environment_state(request::EnvironmentRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  co_return co_await snapshot();
}

EnvdCall<types::EnvironmentDescriptor> LocalEnvd::prepare_environment(request::EnvironmentRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  co_return descriptor();
}

EnvdCall<types::EnvironmentDescriptor> LocalEnvd::stop_environment(request::EnvironmentRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  co_return std::unexpected(EnvdError::unsupported(std::string(kLocalEnvdNoStopMessage)));
}

EnvdCall<types::EnvironmentDescriptor> LocalEnvd::cleanup_idle(request::CleanupIdleRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  co_return std::unexpected(EnvdError::unsupported(std::string(kLocalEnvdNoCleanupMessage)));
}

EnvdCall<request::FileReadResult> LocalEnvd::file_read(request::FileReadRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  // Text reads are whole files: offset and length apply to byte reads only.
  environment::EnvironmentResult<std::string> read = std::string();
  if (params.mode == types::FileReadMode::text) {
    read = co_await provider_->read_text(std::move(params.path));
  } else {
    read = co_await provider_->read_bytes(std::move(params.path), params.offset, params.length);
  }
  if (!read) co_return local_envd_failure(read.error());
  co_return request::FileReadResult{.bytes = local_envd_bytes(*read)};
}

EnvdCall<request::FileWriteResult> LocalEnvd::file_write(request::FileWriteRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  std::string text(params.bytes.begin(), params.bytes.end());
  if (auto fault = base::utf8_strict_error(text)) co_return std::unexpected(EnvdError::invalid_request(*fault));
  auto metadata = operation_metadata(params.path);
  if (auto written = co_await provider_->write_text(std::move(params.path), std::move(text)); !written) {
    co_return local_envd_failure(written.error());
  }
  auto recorded = record_operation(envd_method_name(EnvdOperation::file_write), std::move(metadata));
  if (!recorded) co_return base::forward_error(std::move(recorded));
  co_return request::FileWriteResult{.state_version = recorded->second, .operation_id = std::move(recorded->first)};
}

EnvdCall<request::MutationResult> LocalEnvd::file_create_dir(request::FileCreateDirRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto metadata = operation_metadata(params.path);
  if (auto done = co_await provider_->create_dir(std::move(params.path), params.parents); !done) {
    co_return local_envd_failure(done.error());
  }
  co_return local_envd_mutation(
      record_operation(envd_method_name(EnvdOperation::file_create_dir), std::move(metadata)));
}

EnvdCall<request::MutationResult> LocalEnvd::file_delete(request::FileDeleteRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto metadata = operation_metadata(params.path);
  if (auto done = co_await provider_->delete_path(std::move(params.path), params.recursive); !done) {
    co_return local_envd_failure(done.error());
  }
  co_return local_envd_mutation(record_operation(envd_method_name(EnvdOperation::file_delete), std::move(metadata)));
}

EnvdCall<request::MutationResult> LocalEnvd::file_move(request::FileMoveRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  base::JsonObject metadata{{"src", params.src}, {"dst", params.dst}};
  if (auto done = co_await provider_->move_path(std::move(params.src), std::move(params.dst), params.overwrite);
      !done) {
    co_return local_envd_failure(done.error());
  }
  co_return local_envd_mutation(record_operation(envd_method_name(EnvdOperation::file_move), std::move(metadata)));
}

EnvdCall<request::MutationResult> LocalEnvd::file_copy(request::FileCopyRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  base::JsonObject metadata{{"src", params.src}, {"dst", params.dst}};
  if (auto done = co_await provider_->copy_path(std::move(params.src), std::move(params.dst), params.overwrite);
      !done) {
    co_return local_envd_failure(done.error());
  }
  co_return local_envd_mutation(record_operation(envd_method_name(EnvdOperation::file_copy), std::move(metadata)));
}

EnvdCall<request::FileWriteScratchResult> LocalEnvd::file_write_scratch(request::FileWriteScratchRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  // Bytes pass unchanged: the one way content that is not UTF-8 reaches a file.
  std::string content(params.bytes.begin(), params.bytes.end());
  auto path = co_await provider_->write_scratch_file(std::move(params.filename), std::move(content));
  if (!path) co_return local_envd_failure(path.error());
  auto recorded = record_operation(envd_method_name(EnvdOperation::file_write_scratch), operation_metadata(*path));
  if (!recorded) co_return base::forward_error(std::move(recorded));
  co_return request::FileWriteScratchResult{
      .path = std::move(*path), .state_version = recorded->second, .operation_id = std::move(recorded->first)};
}

EnvdCall<request::FileStat> LocalEnvd::file_stat(request::FileStatRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto stat = co_await provider_->stat(std::move(params.path));
  if (!stat) co_return local_envd_failure(stat.error());
  co_return std::move(*stat);
}

EnvdCall<request::FileListResult> LocalEnvd::file_list(request::FileListRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto listed = co_await provider_->list_with_options(std::move(params.path), std::move(params.options));
  if (!listed) co_return local_envd_failure(listed.error());
  co_return std::move(*listed);
}

EnvdCall<std::vector<request::FileGlobMatch>> LocalEnvd::file_glob(request::FileGlobRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto options = fields_as<environment::FileGlobOptions>(params.options);
  auto found = co_await provider_->glob(std::move(params.path), std::move(params.pattern), options);
  if (!found) co_return local_envd_failure(found.error());
  co_return std::move(*found);
}

EnvdCall<std::vector<request::FileGrepMatch>> LocalEnvd::file_grep(request::FileGrepRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto found =
      co_await provider_->grep(std::move(params.path), std::move(params.pattern), std::move(params.options));
  if (!found) co_return local_envd_failure(found.error());
  co_return std::move(*found);
}

EnvdCall<request::CommandRunResult> LocalEnvd::command_run(request::CommandRunRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  base::JsonObject metadata{{"command", params.command}};
  auto command = local_envd_shell_command(std::move(params));
  // Any output is a run, whatever its status; only a provider failure is an error.
  auto output = co_await provider_->run_shell(std::move(command));
  if (!output) co_return local_envd_failure(output.error());
  auto recorded = record_operation(envd_method_name(EnvdOperation::command_run), std::move(metadata));
  if (!recorded) co_return base::forward_error(std::move(recorded));
  auto result = fields_as<request::CommandRunResult>(std::move(*output));
  result.state_version = recorded->second;
  result.operation_id = std::move(recorded->first);
  co_return result;
}

// Background processes: asked for anew on every call, never recorded.
EnvdCall<types::ProcessSnapshot> LocalEnvd::process_start(request::ProcessStartRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto processes = process_provider();
  if (!processes) co_return base::forward_error(std::move(processes));
  auto command = local_envd_shell_command(std::move(params));
  auto started = co_await (*processes)->start_process(std::move(command));
  co_return local_envd_process(std::move(started));
}

EnvdCall<types::ProcessSnapshot> LocalEnvd::process_wait(request::ProcessWaitRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto processes = process_provider();
  if (!processes) co_return base::forward_error(std::move(processes));
  auto waited = co_await (*processes)->wait_process(std::move(params.process_id), params.timeout_seconds);
  co_return local_envd_process(std::move(waited));
}

EnvdCall<request::ProcessListResult> LocalEnvd::process_list(request::EnvironmentRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto processes = process_provider();
  if (!processes) co_return base::forward_error(std::move(processes));
  auto listed = co_await (*processes)->list_processes();
  if (!listed) co_return local_envd_failure(listed.error());
  co_return request::ProcessListResult{.processes = convert::process_to_envd(std::move(*listed))};
}

EnvdCall<types::ProcessSnapshot> LocalEnvd::process_input(request::ProcessInputRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto processes = process_provider();
  if (!processes) co_return base::forward_error(std::move(processes));
  auto fed = co_await (*processes)->input_process(std::move(params.process_id), std::move(params.text),
                                                  params.close_stdin);
  co_return local_envd_process(std::move(fed));
}

EnvdCall<types::ProcessSnapshot> LocalEnvd::process_signal(request::ProcessSignalRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto processes = process_provider();
  if (!processes) co_return base::forward_error(std::move(processes));
  auto signalled = co_await (*processes)->signal_process(std::move(params.process_id), params.signal);
  co_return local_envd_process(std::move(signalled));
}

EnvdCall<types::ProcessSnapshot> LocalEnvd::process_kill(request::ProcessKillRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto processes = process_provider();
  if (!processes) co_return base::forward_error(std::move(processes));
  auto killed = co_await (*processes)->kill_process(std::move(params.process_id));
  co_return local_envd_process(std::move(killed));
}

EnvdCall<request::EnvironmentContextResult> LocalEnvd::render_environment_context(
    request::EnvironmentContextRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto rendered = co_await provider_->render_environment_context();
  if (!rendered) co_return local_envd_failure(rendered.error());
  co_return request::EnvironmentContextResult{.text = std::move(*rendered)};
}

EnvdCall<request::ShellReviewContextResult> LocalEnvd::shell_review_context(
    request::ShellReviewContextRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto review = provider_->shell_review_context();
  co_return fields_as<request::ShellReviewContextResult>(std::move(review));
}

EnvdCall<types::EnvironmentStateSnapshot> LocalEnvd::export_snapshot(request::EnvironmentRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  co_return co_await snapshot();
}

#undef QUORVANTIS_LOCAL_ENVD_CHECK

}  // namespace quorvantis::envd
