#pragma once
// The interface of an environment daemon: 27 operations in a fixed slot order, each taking its
// params record and completing with its result record or an EnvdError. Implementations are shared
// (held by std::shared_ptr) and called from many tasks at once. Operations are awaitables, which
// start when first awaited: an operation created and not yet awaited has converted, numbered and
// sent nothing, so calls are numbered in the order they first run.

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/envd/error.hpp"
#include "quorvantis/envd/request.hpp"
#include "quorvantis/envd/types.hpp"

namespace quorvantis::envd {

namespace asio = boost::asio;

// The operations in slot order.
enum class EnvdOperation : std::size_t {
  initialize,
  open_environment,
  environment_state,
  prepare_environment,
  stop_environment,
  cleanup_idle,
  file_read,
  file_write,
  file_create_dir,
  file_delete,
  file_move,
  file_copy,
  file_write_scratch,
  file_stat,
  file_list,
  file_glob,
  file_grep,
  command_run,
  process_start,
  process_wait,
  process_list,
  process_input,
  process_signal,
  process_kill,
  render_environment_context,
  shell_review_context,
  export_snapshot,
};

// The JSON-RPC method of each operation, by slot.
inline constexpr std::array<std::string_view, 27> kEnvdMethodNames = {
    "initialize",
    "environment.open",
    "environment.state",
    "environment.prepare",
    "environment.stop",
    "environment.cleanup_idle",
    "file.read",
    "file.write",
    "file.create_dir",
    "file.delete",
    "file.move",
    "file.copy",
    "file.write_scratch",
    "file.stat",
    "file.list",
    "file.glob",
    "file.grep",
    "command.run",
    "process.start",
    "process.wait",
    "process.list",
    "process.input",
    "process.signal",
    "process.kill",
    "context.render",
    "shell.review_context",
    "snapshot.export",
};

constexpr std::string_view envd_method_name(EnvdOperation operation) {
  return kEnvdMethodNames[static_cast<std::size_t>(operation)];
}

// What every operation returns.
template <class T>
using EnvdCall = asio::awaitable<EnvdResult<T>>;

class EnvdService {
 public:
  virtual ~EnvdService() = default;

  virtual EnvdCall<request::InitializeEnvdResult> initialize(request::InitializeEnvdRequest params) = 0;
  virtual EnvdCall<types::EnvironmentDescriptor> open_environment(request::OpenEnvironmentRequest params) = 0;
  virtual EnvdCall<types::EnvironmentStateSnapshot> environment_state(request::EnvironmentRequest params) = 0;
  virtual EnvdCall<types::EnvironmentDescriptor> prepare_environment(request::EnvironmentRequest params) = 0;
  virtual EnvdCall<types::EnvironmentDescriptor> stop_environment(request::EnvironmentRequest params) = 0;
  virtual EnvdCall<types::EnvironmentDescriptor> cleanup_idle(request::CleanupIdleRequest params) = 0;
  virtual EnvdCall<request::FileReadResult> file_read(request::FileReadRequest params) = 0;
  virtual EnvdCall<request::FileWriteResult> file_write(request::FileWriteRequest params) = 0;
  virtual EnvdCall<request::MutationResult> file_create_dir(request::FileCreateDirRequest params) = 0;
  virtual EnvdCall<request::MutationResult> file_delete(request::FileDeleteRequest params) = 0;
  virtual EnvdCall<request::MutationResult> file_move(request::FileMoveRequest params) = 0;
  virtual EnvdCall<request::MutationResult> file_copy(request::FileCopyRequest params) = 0;
  virtual EnvdCall<request::FileWriteScratchResult> file_write_scratch(
              request::FileWriteScratchRequest params) = 0;
  virtual EnvdCall<request::FileStat> file_stat(request::FileStatRequest params) = 0;
  virtual EnvdCall<request::FileListResult> file_list(request::FileListRequest params) = 0;
  virtual EnvdCall<std::vector<request::FileGlobMatch>> file_glob(request::FileGlobRequest params) = 0;
  virtual EnvdCall<std::vector<request::FileGrepMatch>> file_grep(request::FileGrepRequest params) = 0;
  virtual EnvdCall<request::CommandRunResult> command_run(request::CommandRunRequest params) = 0;
  virtual EnvdCall<types::ProcessSnapshot> process_start(request::ProcessStartRequest params) = 0;
  virtual EnvdCall<types::ProcessSnapshot> process_wait(request::ProcessWaitRequest params) = 0;
  virtual EnvdCall<request::ProcessListResult> process_list(request::EnvironmentRequest params) = 0;
  virtual EnvdCall<types::ProcessSnapshot> process_input(request::ProcessInputRequest params) = 0;
  virtual EnvdCall<types::ProcessSnapshot> process_signal(request::ProcessSignalRequest params) = 0;
  virtual EnvdCall<types::ProcessSnapshot> process_kill(request::ProcessKillRequest params) = 0;
  virtual EnvdCall<request::EnvironmentContextResult> render_environment_context(
              request::EnvironmentContextRequest params) = 0;
  virtual EnvdCall<request::ShellReviewContextResult> shell_review_context(
              request::ShellReviewContextRequest params) = 0;
  virtual EnvdCall<types::EnvironmentStateSnapshot> export_snapshot(request::EnvironmentRequest params) = 0;
};

}  // namespace quorvantis::envd
