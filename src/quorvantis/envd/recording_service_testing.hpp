#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// A fake daemon for tests of what drives an EnvdService: every call is logged with its method name
// and its params as JSON, and answered with the canned result (JSON read as the operation's result
// record) or the canned error of its method; a method with neither fails as unsupported.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/envd/service.hpp"

namespace quorvantis::envd::testing {

class RecordingEnvdService final : public EnvdService {
 public:
  struct Call {
    std::string method;
    base::Json params;
  };

  void answer(std::string method, base::Json result) { results_[std::move(method)] = std::move(result); }
  void refuse(std::string method, EnvdError error) { errors_.insert_or_assign(std::move(method), std::move(error)); }

  std::vector<Call> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

#define QUORVANTIS_RECORDING_ENVD_OPERATION(name, Params, Result) \
  EnvdCall<Result> name(Params params) override { return respond<Result>(EnvdOperation::name, std::move(params)); }

  QUORVANTIS_RECORDING_ENVD_OPERATION(initialize, request::InitializeEnvdRequest, request::InitializeEnvdResult)
  QUORVANTIS_RECORDING_ENVD_OPERATION(open_environment, request::OpenEnvironmentRequest, types::EnvironmentDescriptor)
  QUORVANTIS_RECORDING_ENVD_OPERATION(environment_state, request::EnvironmentRequest, types::EnvironmentStateSnapshot)
  QUORVANTIS_RECORDING_ENVD_OPERATION(prepare_environment, request::EnvironmentRequest, types::EnvironmentDescriptor)
  QUORVANTIS_RECORDING_ENVD_OPERATION(stop_environment, request::EnvironmentRequest, types::EnvironmentDescriptor)
  QUORVANTIS_RECORDING_ENVD_OPERATION(cleanup_idle, request::CleanupIdleRequest, types::EnvironmentDescriptor)
  QUORVANTIS_RECORDING_ENVD_OPERATION(file_read, request::FileReadRequest, request::FileReadResult)
  QUORVANTIS_RECORDING_ENVD_OPERATION(file_write, request::FileWriteRequest, request::FileWriteResult)
  QUORVANTIS_RECORDING_ENVD_OPERATION(file_create_dir, request::FileCreateDirRequest, request::MutationResult)
  QUORVANTIS_RECORDING_ENVD_OPERATION(file_delete, request::FileDeleteRequest, request::MutationResult)
  QUORVANTIS_RECORDING_ENVD_OPERATION(file_move, request::FileMoveRequest, request::MutationResult)
  QUORVANTIS_RECORDING_ENVD_OPERATION(file_copy, request::FileCopyRequest, request::MutationResult)
  QUORVANTIS_RECORDING_ENVD_OPERATION(file_write_scratch, request::FileWriteScratchRequest,
                                      request::FileWriteScratchResult)
  QUORVANTIS_RECORDING_ENVD_OPERATION(file_stat, request::FileStatRequest, request::FileStat)
  QUORVANTIS_RECORDING_ENVD_OPERATION(file_list, request::FileListRequest, request::FileListResult)
  QUORVANTIS_RECORDING_ENVD_OPERATION(file_glob, request::FileGlobRequest, std::vector<request::FileGlobMatch>)
  QUORVANTIS_RECORDING_ENVD_OPERATION(file_grep, request::FileGrepRequest, std::vector<request::FileGrepMatch>)
  QUORVANTIS_RECORDING_ENVD_OPERATION(command_run, request::CommandRunRequest, request::CommandRunResult)
  QUORVANTIS_RECORDING_ENVD_OPERATION(process_start, request::ProcessStartRequest, types::ProcessSnapshot)
  QUORVANTIS_RECORDING_ENVD_OPERATION(process_wait, request::ProcessWaitRequest, types::ProcessSnapshot)
  QUORVANTIS_RECORDING_ENVD_OPERATION(process_list, request::EnvironmentRequest, request::ProcessListResult)
  QUORVANTIS_RECORDING_ENVD_OPERATION(process_input, request::ProcessInputRequest, types::ProcessSnapshot)
  QUORVANTIS_RECORDING_ENVD_OPERATION(process_signal, request::ProcessSignalRequest, types::ProcessSnapshot)
  QUORVANTIS_RECORDING_ENVD_OPERATION(process_kill, request::ProcessKillRequest, types::ProcessSnapshot)
  QUORVANTIS_RECORDING_ENVD_OPERATION(render_environment_context, request::EnvironmentContextRequest,
                                      request::EnvironmentContextResult)
  QUORVANTIS_RECORDING_ENVD_OPERATION(shell_review_context, request::ShellReviewContextRequest,
                                      request::ShellReviewContextResult)
  QUORVANTIS_RECORDING_ENVD_OPERATION(export_snapshot, request::EnvironmentRequest, types::EnvironmentStateSnapshot)

#undef QUORVANTIS_RECORDING_ENVD_OPERATION

 private:
  template <class Result, class Params>
  EnvdCall<Result> respond(EnvdOperation operation, Params params) {
    const std::string method(envd_method_name(operation));
    {
      const std::lock_guard lock(mutex_);
      calls_.push_back({method, base::to_json(params)});
    }
    if (const auto it = errors_.find(method); it != errors_.end()) co_return std::unexpected(it->second);
    const auto it = results_.find(method);
    if (it == results_.end()) co_return std::unexpected(EnvdError::unsupported("no canned result for " + method));
    auto read = base::from_json<Result>(it->second);
    if (!read) co_return std::unexpected(EnvdError::provider_failed(read.error().display()));
    co_return std::move(*read);
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<std::string, base::Json> results_;
  std::map<std::string, EnvdError> errors_;
};

}  // namespace quorvantis::envd::testing
