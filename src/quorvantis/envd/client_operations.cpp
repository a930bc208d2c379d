// The client's operations: each is one call of the request routine, which is instantiated here
// once per (params, result) pair.
#include <utility>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/envd/client.hpp"
#include "quorvantis/envd/client_request.hpp"
#include "quorvantis/envd/protocol.hpp"

namespace quorvantis::envd {

EnvdCall<request::InitializeEnvdResult> EnvdRpcClient::initialize(request::InitializeEnvdRequest params) {
  if (!params.protocol) params.protocol = envd_protocol_identity();
  auto result =
      co_await request<request::InitializeEnvdResult>(envd_method_name(EnvdOperation::initialize), std::move(params));
  if (!result) co_return result;
  if (auto checked = validate_envd_protocol(result->protocol); !checked) {
    co_return base::forward_error(std::move(checked));
  }
  co_return result;
}

EnvdCall<types::EnvironmentDescriptor> EnvdRpcClient::open_environment(
    request::OpenEnvironmentRequest params) {
  return request<types::EnvironmentDescriptor>(
      envd_method_name(EnvdOperation::open_environment), std::move(params));
}

EnvdCall<types::EnvironmentStateSnapshot> EnvdRpcClient::environment_state(
    request::EnvironmentRequest params) {
  return request<types::EnvironmentStateSnapshot>(
      envd_method_name(EnvdOperation::environment_state), std::move(params));
}

EnvdCall<types::EnvironmentDescriptor> EnvdRpcClient::prepare_environment(
    request::EnvironmentRequest params) {
  return request<types::EnvironmentDescriptor>(
      envd_method_name(EnvdOperation::prepare_environment), std::move(params));
}

EnvdCall<types::EnvironmentDescriptor> EnvdRpcClient::stop_environment(request::EnvironmentRequest params) {
  return request<types::EnvironmentDescriptor>(
      envd_method_name(EnvdOperation::stop_environment), std::move(params));
}

EnvdCall<types::EnvironmentDescriptor> EnvdRpcClient::cleanup_idle(request::CleanupIdleRequest params) {
  return request<types::EnvironmentDescriptor>(
      envd_method_name(EnvdOperation::cleanup_idle), std::move(params));
}

EnvdCall<request::FileReadResult> EnvdRpcClient::file_read(request::FileReadRequest params) {
  return request<request::FileReadResult>(envd_method_name(EnvdOperation::file_read), std::move(params));
}

EnvdCall<request::FileWriteResult> EnvdRpcClient::file_write(request::FileWriteRequest params) {
  return request<request::FileWriteResult>(envd_method_name(EnvdOperation::file_write), std::move(params));
}

EnvdCall<request::MutationResult> EnvdRpcClient::file_create_dir(request::FileCreateDirRequest params) {
  return request<request::MutationResult>(
      envd_method_name(EnvdOperation::file_create_dir), std::move(params));
}

EnvdCall<request::MutationResult> EnvdRpcClient::file_delete(request::FileDeleteRequest params) {
  return request<request::MutationResult>(envd_method_name(EnvdOperation::file_delete), std::move(params));
}

EnvdCall<request::MutationResult> EnvdRpcClient::file_move(request::FileMoveRequest params) {
  return request<request::MutationResult>(envd_method_name(EnvdOperation::file_move), std::move(params));
}

EnvdCall<request::MutationResult> EnvdRpcClient::file_copy(request::FileCopyRequest params) {
  return request<request::MutationResult>(envd_method_name(EnvdOperation::file_copy), std::move(params));
}

EnvdCall<request::FileWriteScratchResult> EnvdRpcClient::file_write_scratch(
    request::FileWriteScratchRequest params) {
  return request<request::FileWriteScratchResult>(
      envd_method_name(EnvdOperation::file_write_scratch), std::move(params));
}

EnvdCall<request::FileStat> EnvdRpcClient::file_stat(request::FileStatRequest params) {
  return request<request::FileStat>(envd_method_name(EnvdOperation::file_stat), std::move(params));
}

EnvdCall<request::FileListResult> EnvdRpcClient::file_list(request::FileListRequest params) {
  return request<request::FileListResult>(envd_method_name(EnvdOperation::file_list), std::move(params));
}

EnvdCall<std::vector<request::FileGlobMatch>> EnvdRpcClient::file_glob(request::FileGlobRequest params) {
  return request<std::vector<request::FileGlobMatch>>(
      envd_method_name(EnvdOperation::file_glob), std::move(params));
}

EnvdCall<std::vector<request::FileGrepMatch>> EnvdRpcClient::file_grep(request::FileGrepRequest params) {
  return request<std::vector<request::FileGrepMatch>>(
      envd_method_name(EnvdOperation::file_grep), std::move(params));
}

EnvdCall<request::CommandRunResult> EnvdRpcClient::command_run(request::CommandRunRequest params) {
  return request<request::CommandRunResult>(envd_method_name(EnvdOperation::command_run), std::move(params));
}

EnvdCall<types::ProcessSnapshot> EnvdRpcClient::process_start(request::ProcessStartRequest params) {
  return request<types::ProcessSnapshot>(envd_method_name(EnvdOperation::process_start), std::move(params));
}

EnvdCall<types::ProcessSnapshot> EnvdRpcClient::process_wait(request::ProcessWaitRequest params) {
  return request<types::ProcessSnapshot>(envd_method_name(EnvdOperation::process_wait), std::move(params));
}

EnvdCall<request::ProcessListResult> EnvdRpcClient::process_list(request::EnvironmentRequest params) {
  return request<request::ProcessListResult>(
      envd_method_name(EnvdOperation::process_list), std::move(params));
}

EnvdCall<types::ProcessSnapshot> EnvdRpcClient::process_input(request::ProcessInputRequest params) {
  return request<types::ProcessSnapshot>(envd_method_name(EnvdOperation::process_input), std::move(params));
}

EnvdCall<types::ProcessSnapshot> EnvdRpcClient::process_signal(request::ProcessSignalRequest params) {
  return request<types::ProcessSnapshot>(envd_method_name(EnvdOperation::process_signal), std::move(params));
}

EnvdCall<types::ProcessSnapshot> EnvdRpcClient::process_kill(request::ProcessKillRequest params) {
  return request<types::ProcessSnapshot>(envd_method_name(EnvdOperation::process_kill), std::move(params));
}

EnvdCall<request::EnvironmentContextResult> EnvdRpcClient::render_environment_context(
    request::EnvironmentContextRequest params) {
  return request<request::EnvironmentContextResult>(
      envd_method_name(EnvdOperation::render_environment_context), std::move(params));
}

EnvdCall<request::ShellReviewContextResult> EnvdRpcClient::shell_review_context(
    request::ShellReviewContextRequest params) {
  return request<request::ShellReviewContextResult>(
      envd_method_name(EnvdOperation::shell_review_context), std::move(params));
}

EnvdCall<types::EnvironmentStateSnapshot> EnvdRpcClient::export_snapshot(request::EnvironmentRequest params) {
  return request<types::EnvironmentStateSnapshot>(
      envd_method_name(EnvdOperation::export_snapshot), std::move(params));
}

}  // namespace quorvantis::envd
