#include "quorvantis/envd/local_envd.hpp"

#include <fmt/format.h>

#include "quorvantis/envd/convert.hpp"

namespace quorvantis::envd {

inline constexpr std::string_view kUnknownEnvironmentPrefix = "unknown environment id: ";
inline constexpr std::string_view kLocalEnvdKind = "local";
inline constexpr std::string_view kLocalEnvdMountId = "workspace";
inline constexpr std::string_view kLocalEnvdMountRoot = "/";
inline constexpr std::string_view kLocalEnvdMountBackend = "provider";
inline constexpr std::string_view kLocalEnvdEffectKind = "provider_effect";
inline constexpr std::string_view kLocalEnvdProviderIdKey = "provider_id";
inline constexpr std::string_view kLocalEnvdProviderStateKey = "provider_state";
inline constexpr std::string_view kNoProcessesMessage = "environment does not support processes";

LocalEnvd LocalEnvd::create(std::shared_ptr<environment::EnvironmentProvider> provider) {
  return LocalEnvd(std::move(provider));
}

LocalEnvd LocalEnvd::with_environment_id(std::string environment_id) && {
  environment_id_ = std::move(environment_id);
  return std::move(*this);
}

types::EnvironmentDescriptor LocalEnvd::descriptor() const {
  using Feature = types::EnvironmentCapability;
  types::EnvironmentCapabilities capabilities{{Feature::files, Feature::shell, Feature::snapshots,
                                               Feature::context_summary, Feature::lifecycle_inspect,
                                               Feature::lifecycle_prepare}};
  if (provider_->process_shell_provider(provider_) != nullptr) capabilities.features.push_back(Feature::processes);
  return {.environment_id = environment_id_,
          .kind = std::string(kLocalEnvdKind),
          .store = store_,
          .status = types::EnvironmentStatus::ready,
          .state_version = state_version_->load(),
          .policy_revision = 1,
          .capabilities = std::move(capabilities),
          .metadata = {{std::string(kLocalEnvdProviderIdKey), provider_->id()}}};
}

types::MountDescriptor LocalEnvd::default_mount() const {
  return {.mount_id = std::string(kLocalEnvdMountId),
          .root = std::string(kLocalEnvdMountRoot),
          .mode = types::MountMode::read_write,
          .backend = {.kind = std::string(kLocalEnvdMountBackend),
                      .metadata = {{std::string(kLocalEnvdProviderIdKey), provider_->id()}}},
          .generation = 1,
          .status = types::MountStatus::ready};
}

base::JsonObject LocalEnvd::operation_metadata(std::string_view path) { return {{"path", path}}; }

EnvdResult<std::pair<std::string, std::uint64_t>> LocalEnvd::record_operation(std::string_view kind,
                                                                               base::JsonObject metadata) {
  // Raised before anything is appended: a failed append leaves a number no record carries.
  const std::uint64_t number = state_version_->fetch_add(1, std::memory_order_seq_cst) + 1;
  std::string operation_id = fmt::format("op_{:08}", number);
  types::OperationRecord operation{
      .operation_id = operation_id, .kind = std::string(kind), .state_version = number, .metadata = metadata};
  types::EffectRecord effect{.effect_id = fmt::format("fx_{:08}", number),
                             .operation_id = operation_id,
                             .kind = std::string(kLocalEnvdEffectKind),
                             .metadata = std::move(metadata)};
  {
    auto operations = operations_->lock();
    if (!operations) return std::unexpected(EnvdError::provider_failed(std::string(base::kPoisonedLockMessage)));
    (*operations)->push_back(std::move(operation));
  }
  {
    auto effects = effects_->lock();
    if (!effects) return std::unexpected(EnvdError::provider_failed(std::string(base::kPoisonedLockMessage)));
    (*effects)->push_back(std::move(effect));
  }
  return std::pair{std::move(operation_id), number};
}

EnvdCall<types::EnvironmentStateSnapshot> LocalEnvd::snapshot() {
  auto exported = co_await provider_->export_state();
  if (!exported) co_return std::unexpected(EnvdError::from_environment(exported.error()));
  types::EnvironmentStateSnapshot snapshot;
  snapshot.resources = convert::resource_to_envd(exported->resources);
  snapshot.processes = convert::process_to_envd(exported->processes);
  {
    auto operations = operations_->lock();
    if (!operations) co_return std::unexpected(EnvdError::provider_failed(std::string(base::kPoisonedLockMessage)));
    snapshot.operations = **operations;
  }
  {
    auto effects = effects_->lock();
    if (!effects) co_return std::unexpected(EnvdError::provider_failed(std::string(base::kPoisonedLockMessage)));
    snapshot.effects = **effects;
  }
  // The plain record, not the versioned envelope: the reader on the other side takes the record.
  auto state = base::try_to_json(*exported);
  if (!state) co_return std::unexpected(EnvdError::provider_failed(std::move(state.error())));
  snapshot.metadata.emplace(kLocalEnvdProviderStateKey, std::move(*state));
  snapshot.descriptor = descriptor();
  snapshot.mounts.push_back(default_mount());
  co_return snapshot;
}

EnvdResult<void> LocalEnvd::check_environment(std::string_view requested) const {
  if (requested == environment_id_) return {};
  return std::unexpected(EnvdError::not_found(fmt::format("{}{}", kUnknownEnvironmentPrefix, requested)));
}

EnvdResult<std::shared_ptr<environment::ProcessShellProvider>> LocalEnvd::process_provider() const {
  auto processes = provider_->process_shell_provider(provider_);
  if (processes == nullptr) return std::unexpected(EnvdError::unsupported(std::string(kNoProcessesMessage)));
  return processes;
}

}  // namespace quorvantis::envd
