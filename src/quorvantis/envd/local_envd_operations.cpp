// The 27 operations of the in-process service. Each runs the same steps, leaving out those that do
// not apply: the environment check, its own validation, one provider call (a failure keeps its
// kind and message and records nothing), the journal entry of a mutation, and the result.
// Values passed to awaited calls are named locals: GCC 12 destroys an aggregate temporary built
// inside a co_await expression twice.
#include <utility>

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
  return {.command = std::move(params.command),
          .timeout_seconds = params.timeout_seconds,
          .cwd = std::move(params.cwd),
          .environment = std::move(params.environment)};
}

EnvdResult<types::ProcessSnapshot> local_envd_process(
    environment::EnvironmentResult<environment::ShellProcessSnapshot> got) {
  if (!got) return local_envd_failure(got.error());
  return convert::process_to_envd(std::move(*got));
}

// A mutation's result from its journal entry.
EnvdResult<request::MutationResult> local_envd_mutation(EnvdResult<std::pair<std::string, std::uint64_t>> recorded) {
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return request::MutationResult{.state_version = recorded->second, .operation_id = std::move(recorded->first)};
}

}  // namespace

#define QUORVANTIS_LOCAL_ENVD_CHECK(id)                                             \
  if (auto checked = check_environment(id); !checked) {                              \
    co_return std::unexpected(std::move(checked.error()));                           \
  }

EnvdCall<request::InitializeEnvdResult> LocalEnvd::initialize(request::InitializeEnvdRequest params) {
  if (auto valid = validate_envd_initialize(params); !valid) co_return std::unexpected(std::move(valid.error()));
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
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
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
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  co_return request::FileWriteScratchResult{
      .path = std::move(*path), .state_version = recorded->second, .operation_id = std::move(recorded->first)};
}

EnvdCall<request::FileStat> LocalEnvd::file_stat(request::FileStatRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto stat = co_await provider_->stat(std::move(params.path));
  if (!stat) co_return local_envd_failure(stat.error());
  co_return request::FileStat{.size = stat->size,
                              .is_file = stat->is_file,
                              .is_dir = stat->is_dir,
                              .modified_unix_seconds = stat->modified_unix_seconds};
}

EnvdCall<request::FileListResult> LocalEnvd::file_list(request::FileListRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  environment::FileListOptions options{.ignore_patterns = std::move(params.options.ignore_patterns),
                                       .max_entries = params.options.max_entries};
  auto listed = co_await provider_->list_with_options(std::move(params.path), std::move(options));
  if (!listed) co_return local_envd_failure(listed.error());
  co_return request::FileListResult{
      .entries = std::move(listed->entries), .truncated = listed->truncated, .total_entries = listed->total_entries};
}

EnvdCall<std::vector<request::FileGlobMatch>> LocalEnvd::file_glob(request::FileGlobRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  environment::FileGlobOptions options{.max_results = params.options.max_results,
                                       .include_hidden = params.options.include_hidden,
                                       .include_ignored = params.options.include_ignored};
  auto found = co_await provider_->glob(std::move(params.path), std::move(params.pattern), options);
  if (!found) co_return local_envd_failure(found.error());
  std::vector<request::FileGlobMatch> matches;
  matches.reserve(found->size());
  for (auto& match : *found) matches.push_back({.path = std::move(match.path)});
  co_return matches;
}

EnvdCall<std::vector<request::FileGrepMatch>> LocalEnvd::file_grep(request::FileGrepRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  environment::FileGrepOptions options{.include = std::move(params.options.include),
                                       .context_lines = params.options.context_lines,
                                       .max_results = params.options.max_results,
                                       .max_matches_per_file = params.options.max_matches_per_file,
                                       .max_files = params.options.max_files,
                                       .include_hidden = params.options.include_hidden,
                                       .include_ignored = params.options.include_ignored};
  auto found = co_await provider_->grep(std::move(params.path), std::move(params.pattern), std::move(options));
  if (!found) co_return local_envd_failure(found.error());
  std::vector<request::FileGrepMatch> matches;
  matches.reserve(found->size());
  for (auto& match : *found) {
    matches.push_back({.path = std::move(match.path),
                       .line_number = match.line_number,
                       .matching_line = std::move(match.matching_line),
                       .context = std::move(match.context),
                       .context_start_line = match.context_start_line});
  }
  co_return matches;
}

EnvdCall<request::CommandRunResult> LocalEnvd::command_run(request::CommandRunRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  base::JsonObject metadata{{"command", params.command}};
  auto command = local_envd_shell_command(std::move(params));
  // Any output is a run, whatever its status; only a provider failure is an error.
  auto output = co_await provider_->run_shell(std::move(command));
  if (!output) co_return local_envd_failure(output.error());
  auto recorded = record_operation(envd_method_name(EnvdOperation::command_run), std::move(metadata));
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  co_return request::CommandRunResult{.status = output->status,
                                      .stdout = std::move(output->stdout),
                                      .stderr = std::move(output->stderr),
                                      .metadata = std::move(output->metadata),
                                      .state_version = recorded->second,
                                      .operation_id = std::move(recorded->first)};
}

// Background processes: asked for anew on every call, never recorded.
EnvdCall<types::ProcessSnapshot> LocalEnvd::process_start(request::ProcessStartRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto processes = process_provider();
  if (!processes) co_return std::unexpected(std::move(processes.error()));
  auto command = local_envd_shell_command(std::move(params));
  auto started = co_await (*processes)->start_process(std::move(command));
  co_return local_envd_process(std::move(started));
}

EnvdCall<types::ProcessSnapshot> LocalEnvd::process_wait(request::ProcessWaitRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto processes = process_provider();
  if (!processes) co_return std::unexpected(std::move(processes.error()));
  auto waited = co_await (*processes)->wait_process(std::move(params.process_id), params.timeout_seconds);
  co_return local_envd_process(std::move(waited));
}

EnvdCall<request::ProcessListResult> LocalEnvd::process_list(request::EnvironmentRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto processes = process_provider();
  if (!processes) co_return std::unexpected(std::move(processes.error()));
  auto listed = co_await (*processes)->list_processes();
  if (!listed) co_return local_envd_failure(listed.error());
  co_return request::ProcessListResult{.processes = convert::process_to_envd(std::move(*listed))};
}

EnvdCall<types::ProcessSnapshot> LocalEnvd::process_input(request::ProcessInputRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto processes = process_provider();
  if (!processes) co_return std::unexpected(std::move(processes.error()));
  auto fed = co_await (*processes)->input_process(std::move(params.process_id), std::move(params.text),
                                                  params.close_stdin);
  co_return local_envd_process(std::move(fed));
}

EnvdCall<types::ProcessSnapshot> LocalEnvd::process_signal(request::ProcessSignalRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto processes = process_provider();
  if (!processes) co_return std::unexpected(std::move(processes.error()));
  auto signalled = co_await (*processes)->signal_process(std::move(params.process_id), params.signal);
  co_return local_envd_process(std::move(signalled));
}

EnvdCall<types::ProcessSnapshot> LocalEnvd::process_kill(request::ProcessKillRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  auto processes = process_provider();
  if (!processes) co_return std::unexpected(std::move(processes.error()));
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
  co_return request::ShellReviewContextResult{.default_cwd = std::move(review.default_cwd),
                                              .allowed_paths = std::move(review.allowed_paths),
                                              .shell_platform = std::move(review.shell_platform),
                                              .shell_executable = std::move(review.shell_executable)};
}

EnvdCall<types::EnvironmentStateSnapshot> LocalEnvd::export_snapshot(request::EnvironmentRequest params) {
  QUORVANTIS_LOCAL_ENVD_CHECK(params.environment_id)
  co_return co_await snapshot();
}

#undef QUORVANTIS_LOCAL_ENVD_CHECK

}  // namespace quorvantis::envd
