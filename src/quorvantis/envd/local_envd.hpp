#pragma once
// The environment-daemon interface served inside the process over one environment provider, so any
// provider can be driven exactly like an environment behind a daemon. Around the provider it keeps
// a daemon's bookkeeping: a state version raised by each recorded mutation, a journal of operation
// and effect records that only grows, and snapshots of the whole. It serves one environment, whose
// id and descriptor are fixed; every operation but `initialize` checks the requested id first.
//
// The counter and the two journal lists are shared heap objects: copies of a service (made only
// while building it) share one journal. Each list has its own lock, held only to append one record
// or copy the list, never across a provider call, and always operations before effects.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvantis/base/poisonable_mutex.hpp"
#include "quorvantis/envd/service.hpp"
#include "quorvantis/environment/provider.hpp"

namespace quorvantis::envd {

class LocalEnvd final : public EnvdService {
 public:
  static constexpr std::string_view kDefaultEnvironmentId = "env_cli_default";
  static constexpr std::string_view kStore = "ephemeral";
  static constexpr std::string_view kServiceName = "LocalEnvd";

  using OperationList = base::PoisonableMutex<std::vector<types::OperationRecord>>;
  using EffectList = base::PoisonableMutex<std::vector<types::EffectRecord>>;

  // Serves "env_cli_default" with counter 1 and an empty journal; calls nothing on the provider.
  static LocalEnvd create(std::shared_ptr<environment::EnvironmentProvider> provider);
  // The same service under another environment id: for the builder, before the service is shared.
  LocalEnvd with_environment_id(std::string environment_id) &&;

  const std::string& environment_id() const { return environment_id_; }

  // Built anew on each call: ready, the counter's value, policy revision 1, and the features the
  // provider supports (processes only when it has background processes).
  types::EnvironmentDescriptor descriptor() const;
  // The one mount: "workspace" at "/", read-write, backed by the provider.
  types::MountDescriptor default_mount() const;
  // The journal metadata of an operation on one path.
  static base::JsonObject operation_metadata(std::string_view path);
  // Raises the counter and appends the operation and its effect under the new number; answers the
  // operation id and the number.
  EnvdResult<std::pair<std::string, std::uint64_t>> record_operation(std::string_view kind,
                                                                     base::JsonObject metadata);
  // The descriptor, the mount, the provider's resources and processes, a copy of the journal and
  // the provider's exported state under "provider_state". Not a consistent cut: the parts are read
  // one after the other while other operations may record.
  EnvdCall<types::EnvironmentStateSnapshot> snapshot();

  EnvdCall<request::InitializeEnvdResult> initialize(request::InitializeEnvdRequest params) override;
  EnvdCall<types::EnvironmentDescriptor> open_environment(request::OpenEnvironmentRequest params) override;
  EnvdCall<types::EnvironmentStateSnapshot> environment_state(request::EnvironmentRequest params) override;
  EnvdCall<types::EnvironmentDescriptor> prepare_environment(request::EnvironmentRequest params) override;
  EnvdCall<types::EnvironmentDescriptor> stop_environment(request::EnvironmentRequest params) override;
  EnvdCall<types::EnvironmentDescriptor> cleanup_idle(request::CleanupIdleRequest params) override;
  EnvdCall<request::FileReadResult> file_read(request::FileReadRequest params) override;
  EnvdCall<request::FileWriteResult> file_write(request::FileWriteRequest params) override;
  EnvdCall<request::MutationResult> file_create_dir(request::FileCreateDirRequest params) override;
  EnvdCall<request::MutationResult> file_delete(request::FileDeleteRequest params) override;
  EnvdCall<request::MutationResult> file_move(request::FileMoveRequest params) override;
  EnvdCall<request::MutationResult> file_copy(request::FileCopyRequest params) override;
  EnvdCall<request::FileWriteScratchResult> file_write_scratch(request::FileWriteScratchRequest params) override;
  EnvdCall<request::FileStat> file_stat(request::FileStatRequest params) override;
  EnvdCall<request::FileListResult> file_list(request::FileListRequest params) override;
  EnvdCall<std::vector<request::FileGlobMatch>> file_glob(request::FileGlobRequest params) override;
  EnvdCall<std::vector<request::FileGrepMatch>> file_grep(request::FileGrepRequest params) override;
  EnvdCall<request::CommandRunResult> command_run(request::CommandRunRequest params) override;
  EnvdCall<types::ProcessSnapshot> process_start(request::ProcessStartRequest params) override;
  EnvdCall<types::ProcessSnapshot> process_wait(request::ProcessWaitRequest params) override;
  EnvdCall<request::ProcessListResult> process_list(request::EnvironmentRequest params) override;
  EnvdCall<types::ProcessSnapshot> process_input(request::ProcessInputRequest params) override;
  EnvdCall<types::ProcessSnapshot> process_signal(request::ProcessSignalRequest params) override;
  EnvdCall<types::ProcessSnapshot> process_kill(request::ProcessKillRequest params) override;
  EnvdCall<request::EnvironmentContextResult> render_environment_context(
      request::EnvironmentContextRequest params) override;
  EnvdCall<request::ShellReviewContextResult> shell_review_context(
      request::ShellReviewContextRequest params) override;
  EnvdCall<types::EnvironmentStateSnapshot> export_snapshot(request::EnvironmentRequest params) override;

 private:
  friend struct LocalEnvdTesting;
  explicit LocalEnvd(std::shared_ptr<environment::EnvironmentProvider> provider)
      : provider_(std::move(provider)) {}

  // Not found "unknown environment id: {id}" unless `requested` is the served id, byte for byte.
  EnvdResult<void> check_environment(std::string_view requested) const;
  // The provider's background-process interface, or unsupported.
  EnvdResult<std::shared_ptr<environment::ProcessShellProvider>> process_provider() const;

  std::string environment_id_{kDefaultEnvironmentId};
  std::string store_{kStore};
  std::shared_ptr<environment::EnvironmentProvider> provider_;
  std::shared_ptr<std::atomic<std::uint64_t>> state_version_ = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<OperationList> operations_ = std::make_shared<OperationList>();
  std::shared_ptr<EffectList> effects_ = std::make_shared<EffectList>();
};

}  // namespace quorvantis::envd
