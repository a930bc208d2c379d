#include "quorvantis/envd/environment_provider.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/envd/convert.hpp"
#include "quorvantis/environment/path.hpp"

// Params records are named locals before they are awaited: GCC 12 destroys an aggregate temporary
// built inside a co_await expression twice.
namespace quorvantis::envd {

namespace env = environment;

inline constexpr std::string_view kEnvdProviderStateKey = "provider_state";

namespace {

std::string envd_bytes_to_text(const request::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

request::Bytes envd_text_to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The daemon's status as a lifecycle state: the two protocol-only statuses read as their nearest.
constexpr std::array<env::EnvironmentLifecycleState, 9> kEnvdLifecycleStates = {
    env::EnvironmentLifecycleState::pending,  // pending
    env::EnvironmentLifecycleState::preparing,  // preparing
    env::EnvironmentLifecycleState::ready,  // ready
    env::EnvironmentLifecycleState::running,  // running
    env::EnvironmentLifecycleState::idle,  // idle
    env::EnvironmentLifecycleState::stopped,  // stopped
    env::EnvironmentLifecycleState::failed,  // failed
    env::EnvironmentLifecycleState::ready,  // open
    env::EnvironmentLifecycleState::stopped,  // closed
};

bool envd_has_feature(const types::EnvironmentCapabilities& capabilities, types::EnvironmentCapability feature) {
  return std::ranges::find(capabilities.features, feature) != capabilities.features.end();
}

// A command run or a process start: the shell command's fields and the environment.
template <class Request>
Request envd_command_request(std::string environment_id, env::ShellCommand command) {
  auto request = fields_as<Request>(std::move(command));
  request.environment_id = std::move(environment_id);
  return request;
}

env::EnvironmentResult<env::ShellProcessSnapshot> envd_process_result(EnvdResult<types::ProcessSnapshot> result) {
  if (!result) return std::unexpected(std::move(result.error()).to_environment());
  return envd_provider::convert::process_from_envd(std::move(*result));
}

}  // namespace

EnvdEnvironmentProvider EnvdEnvironmentProvider::create(
    std::shared_ptr<EnvdService> service, std::string environment_id, std::optional<std::string> provider_id,
    std::optional<env::ShellReviewEnvironmentContext> review_context) {
  std::string id = fmt::format(fmt::runtime(kEnvdProviderIdFormat), environment_id);
  EnvdEnvironmentProvider provider(std::move(id), std::move(environment_id), std::move(service));
  if (review_context) provider = std::move(provider).with_shell_review_context(std::move(*review_context));
  if (provider_id) provider.id_ = std::move(*provider_id);
  return provider;
}

EnvdEnvironmentProvider EnvdEnvironmentProvider::with_shell_review_context(
    env::ShellReviewEnvironmentContext context) && {
  review_context_ = std::move(context);
  return std::move(*this);
}

env::EnvironmentLifecycleSnapshot EnvdEnvironmentProvider::lifecycle_snapshot_from_descriptor(
    types::EnvironmentDescriptor descriptor) const {
  using Feature = types::EnvironmentCapability;
  env::EnvironmentLifecycleSnapshot snapshot;
  snapshot.provider_id = id_;
  snapshot.environment_id = std::move(descriptor.environment_id);
  snapshot.state = kEnvdLifecycleStates[static_cast<std::size_t>(descriptor.status)];
  const auto& capabilities = descriptor.capabilities;
  snapshot.capabilities = {.inspect = envd_has_feature(capabilities, Feature::lifecycle_inspect),
                           .prepare = envd_has_feature(capabilities, Feature::lifecycle_prepare),
                           .stop = envd_has_feature(capabilities, Feature::lifecycle_stop),
                           .cleanup_idle = envd_has_feature(capabilities, Feature::lifecycle_cleanup_idle)};
  snapshot.metadata = std::move(descriptor.metadata);
  snapshot.metadata["envd_kind"] = std::move(descriptor.kind);
  snapshot.metadata["envd_store"] = std::move(descriptor.store);
  snapshot.metadata["envd_state_version"] = descriptor.state_version;
  snapshot.metadata["envd_policy_revision"] = descriptor.policy_revision;
  return snapshot;
}

env::EnvironmentTask<std::string> EnvdEnvironmentProvider::read_text(std::string path) {
  request::FileReadRequest params{.environment_id = environment_id_,
                                  .path = std::move(path),
                                  .offset = 0,
                                  .mode = types::FileReadMode::text};
  auto read = co_await service_->file_read(std::move(params));
  if (!read) co_return std::unexpected(std::move(read.error()).to_environment());
  std::string text = envd_bytes_to_text(read->bytes);
  if (auto fault = base::utf8_strict_error(text)) co_return env::fail(env::EnvironmentError::provider_failed(*fault));
  co_return text;
}

env::EnvironmentTask<std::string> EnvdEnvironmentProvider::read_bytes(std::string path, std::uint64_t offset,
                                                                      std::optional<std::uint64_t> length) {
  request::FileReadRequest params{.environment_id = environment_id_,
                                            .path = std::move(path),
                                            .offset = offset,
                                            .length = length,
                                            .mode = types::FileReadMode::bytes};
  auto read = co_await service_->file_read(std::move(params));
  if (!read) co_return std::unexpected(std::move(read.error()).to_environment());
  co_return envd_bytes_to_text(read->bytes);
}

env::EnvironmentTask<void> EnvdEnvironmentProvider::write_text(std::string path, std::string content) {
  request::FileWriteRequest params{.environment_id = environment_id_,
                                   .path = std::move(path),
                                   .bytes = envd_text_to_bytes(content)};
  auto written = co_await service_->file_write(std::move(params));
  if (!written) co_return std::unexpected(std::move(written.error()).to_environment());
  co_return env::EnvironmentResult<void>{};
}

env::EnvironmentTask<void> EnvdEnvironmentProvider::create_dir(std::string path, bool parents) {
  request::FileCreateDirRequest params{.environment_id = environment_id_,
                                       .path = std::move(path),
                                       .parents = parents};
  auto done = co_await service_->file_create_dir(std::move(params));
  if (!done) co_return std::unexpected(std::move(done.error()).to_environment());
  co_return env::EnvironmentResult<void>{};
}

env::EnvironmentTask<void> EnvdEnvironmentProvider::delete_path(std::string path, bool recursive) {
  request::FileDeleteRequest params{.environment_id = environment_id_,
                                    .path = std::move(path),
                                    .recursive = recursive};
  auto done = co_await service_->file_delete(std::move(params));
  if (!done) co_return std::unexpected(std::move(done.error()).to_environment());
  co_return env::EnvironmentResult<void>{};
}

env::EnvironmentTask<void> EnvdEnvironmentProvider::move_path(std::string src, std::string dst, bool overwrite) {
  request::FileMoveRequest params{.environment_id = environment_id_,
                                  .src = std::move(src),
                                  .dst = std::move(dst),
                                  .overwrite = overwrite};
  auto done = co_await service_->file_move(std::move(params));
  if (!done) co_return std::unexpected(std::move(done.error()).to_environment());
  co_return env::EnvironmentResult<void>{};
}

env::EnvironmentTask<void> EnvdEnvironmentProvider::copy_path(std::string src, std::string dst, bool overwrite) {
  request::FileCopyRequest params{.environment_id = environment_id_,
                                  .src = std::move(src),
                                  .dst = std::move(dst),
                                  .overwrite = overwrite};
  auto done = co_await service_->file_copy(std::move(params));
  if (!done) co_return std::unexpected(std::move(done.error()).to_environment());
  co_return env::EnvironmentResult<void>{};
}

env::EnvironmentTask<std::string> EnvdEnvironmentProvider::write_scratch_file(std::string filename,
                                                                              std::string content) {
  request::FileWriteScratchRequest params{.environment_id = environment_id_,
                                          .filename = std::move(filename),
                                          .bytes = envd_text_to_bytes(content)};
  auto written = co_await service_->file_write_scratch(std::move(params));
  if (!written) co_return std::unexpected(std::move(written.error()).to_environment());
  co_return std::move(written->path);
}

env::EnvironmentTask<env::FileStat> EnvdEnvironmentProvider::stat(std::string path) {
  request::FileStatRequest params{.environment_id = environment_id_, .path = std::move(path)};
  auto stat = co_await service_->file_stat(std::move(params));
  if (!stat) co_return std::unexpected(std::move(stat.error()).to_environment());
  co_return std::move(*stat);
}

env::EnvironmentTask<std::vector<std::string>> EnvdEnvironmentProvider::list(std::string path) {
  // The daemon's truncation flag and total are not part of a plain listing.
  auto listed = co_await list_with_options(std::move(path), env::FileListOptions{});
  if (!listed) co_return base::forward_error(std::move(listed));
  co_return std::move(listed->entries);
}

env::EnvironmentTask<env::FileListResult> EnvdEnvironmentProvider::list_with_options(std::string path,
                                                                                    env::FileListOptions options) {
  request::FileListRequest params{
      .environment_id = environment_id_, .path = std::move(path), .options = std::move(options)};
  auto listed = co_await service_->file_list(std::move(params));
  if (!listed) co_return std::unexpected(std::move(listed.error()).to_environment());
  co_return std::move(*listed);
}

std::vector<std::string> EnvdEnvironmentProvider::path_match_candidates(const std::string& path) const {
  auto candidates = env::path::path_match_candidates(path);
  env::path::push_shell_review_context_path_candidates(candidates, review_context_, path);
  return candidates;
}

env::EnvironmentTask<std::vector<env::FileGlobMatch>> EnvdEnvironmentProvider::glob(std::string path,
                                                                                   std::string pattern,
                                                                                   env::FileGlobOptions options) {
  request::FileGlobRequest params{.environment_id = environment_id_,
                                  .path = std::move(path),
                                  .pattern = std::move(pattern),
                                  .options = fields_as<request::FileGlobOptions>(options)};
  auto found = co_await service_->file_glob(std::move(params));
  if (!found) co_return std::unexpected(std::move(found.error()).to_environment());
  co_return std::move(*found);
}

env::EnvironmentTask<std::vector<env::FileGrepMatch>> EnvdEnvironmentProvider::grep(std::string path,
                                                                                   std::string pattern,
                                                                                   env::FileGrepOptions options) {
  request::FileGrepRequest params{.environment_id = environment_id_,
                                  .path = std::move(path),
                                  .pattern = std::move(pattern),
                                  .options = std::move(options)};
  auto found = co_await service_->file_grep(std::move(params));
  if (!found) co_return std::unexpected(std::move(found.error()).to_environment());
  co_return std::move(*found);
}

env::EnvironmentTask<env::ShellOutput> EnvdEnvironmentProvider::run_shell(env::ShellCommand command) {
  auto params = envd_command_request<request::CommandRunRequest>(environment_id_, std::move(command));
  auto ran = co_await service_->command_run(std::move(params));
  if (!ran) co_return std::unexpected(std::move(ran.error()).to_environment());
  co_return fields_as<env::ShellOutput>(std::move(*ran));
}

std::shared_ptr<env::ProcessShellProvider> EnvdEnvironmentProvider::process_shell_provider(
    std::shared_ptr<env::EnvironmentProvider> self) {
  return std::static_pointer_cast<EnvdEnvironmentProvider>(std::move(self));
}

env::EnvironmentTask<std::optional<std::string>> EnvdEnvironmentProvider::render_environment_context() {
  request::EnvironmentContextRequest params{.environment_id = environment_id_};
  auto rendered = co_await service_->render_environment_context(std::move(params));
  if (!rendered) co_return std::unexpected(std::move(rendered.error()).to_environment());
  co_return std::move(rendered->text);
}

env::EnvironmentTask<env::EnvironmentLifecycleSnapshot> EnvdEnvironmentProvider::inspect_lifecycle() {
  request::EnvironmentRequest params{.environment_id = environment_id_};
  auto state = co_await service_->environment_state(std::move(params));
  if (!state) co_return std::unexpected(std::move(state.error()).to_environment());
  co_return lifecycle_snapshot_from_descriptor(std::move(state->descriptor));
}

env::EnvironmentTask<env::EnvironmentLifecycleSnapshot> EnvdEnvironmentProvider::prepare() {
  request::EnvironmentRequest params{.environment_id = environment_id_};
  auto descriptor = co_await service_->prepare_environment(std::move(params));
  if (!descriptor) co_return std::unexpected(std::move(descriptor.error()).to_environment());
  co_return lifecycle_snapshot_from_descriptor(std::move(*descriptor));
}

env::EnvironmentTask<env::EnvironmentLifecycleSnapshot> EnvdEnvironmentProvider::stop() {
  request::EnvironmentRequest params{.environment_id = environment_id_};
  auto descriptor = co_await service_->stop_environment(std::move(params));
  if (!descriptor) co_return std::unexpected(std::move(descriptor.error()).to_environment());
  co_return lifecycle_snapshot_from_descriptor(std::move(*descriptor));
}

env::EnvironmentTask<env::EnvironmentLifecycleSnapshot> EnvdEnvironmentProvider::cleanup_idle() {
  request::CleanupIdleRequest params{.environment_id = environment_id_};
  auto descriptor = co_await service_->cleanup_idle(std::move(params));
  if (!descriptor) co_return std::unexpected(std::move(descriptor.error()).to_environment());
  co_return lifecycle_snapshot_from_descriptor(std::move(*descriptor));
}

env::EnvironmentTask<env::EnvironmentState> EnvdEnvironmentProvider::export_state() {
  request::EnvironmentRequest params{.environment_id = environment_id_};
  auto exported = co_await service_->export_snapshot(std::move(params));
  if (!exported) co_return std::unexpected(std::move(exported.error()).to_environment());
  types::EnvironmentStateSnapshot& snapshot = *exported;
  env::EnvironmentState state;
  if (const auto it = snapshot.metadata.find(std::string(kEnvdProviderStateKey)); it != snapshot.metadata.end()) {
    auto decoded = env::from_json<env::EnvironmentState>(it->second);
    if (!decoded) co_return env::fail(env::EnvironmentError::provider_failed(decoded.error().display()));
    state = std::move(*decoded);
  } else {
    state.provider_id = id_;
    state.resources = envd_provider::convert::resource_from_envd(std::move(snapshot.resources));
    state.processes = envd_provider::convert::process_from_envd(std::move(snapshot.processes));
  }
  base::Json operation_ids = base::Json::array();
  for (auto& operation : snapshot.operations) operation_ids.push_back(std::move(operation.operation_id));
  base::Json effect_ids = base::Json::array();
  for (auto& effect : snapshot.effects) effect_ids.push_back(std::move(effect.effect_id));
  auto& descriptor = snapshot.descriptor;
  state.metadata["envd_environment_id"] = std::move(descriptor.environment_id);
  state.metadata["envd_kind"] = std::move(descriptor.kind);
  state.metadata["envd_store"] = std::move(descriptor.store);
  state.metadata["envd_state_version"] = descriptor.state_version;
  state.metadata["envd_operation_ids"] = std::move(operation_ids);
  state.metadata["envd_effect_ids"] = std::move(effect_ids);
  co_return state;
}

env::EnvironmentTask<env::ShellProcessSnapshot> EnvdEnvironmentProvider::start_process(env::ShellCommand command) {
  auto params = envd_command_request<request::ProcessStartRequest>(environment_id_, std::move(command));
  auto result = co_await service_->process_start(std::move(params));
  co_return envd_process_result(std::move(result));
}

env::EnvironmentTask<env::ShellProcessSnapshot> EnvdEnvironmentProvider::wait_process(std::string process_id,
                                                                                     std::uint64_t timeout_seconds) {
  request::ProcessWaitRequest params{.environment_id = environment_id_,
                                     .process_id = std::move(process_id),
                                     .timeout_seconds = timeout_seconds};
  auto result = co_await service_->process_wait(std::move(params));
  co_return envd_process_result(std::move(result));
}

env::EnvironmentTask<std::vector<env::ShellProcessSnapshot>> EnvdEnvironmentProvider::list_processes() {
  request::EnvironmentRequest params{.environment_id = environment_id_};
  auto listed = co_await service_->process_list(std::move(params));
  if (!listed) co_return std::unexpected(std::move(listed.error()).to_environment());
  co_return envd_provider::convert::process_from_envd(std::move(listed->processes));
}

env::EnvironmentTask<env::ShellProcessSnapshot> EnvdEnvironmentProvider::input_process(std::string process_id,
                                                                                      std::string text,
                                                                                      bool close_stdin) {
  request::ProcessInputRequest params{.environment_id = environment_id_,
                                                                  .process_id = std::move(process_id),
                                                                  .text = std::move(text),
                                                                  .close_stdin = close_stdin};
  auto result = co_await service_->process_input(std::move(params));
  co_return envd_process_result(std::move(result));
}

env::EnvironmentTask<env::ShellProcessSnapshot> EnvdEnvironmentProvider::signal_process(std::string process_id,
                                                                                       std::int32_t signal) {
  request::ProcessSignalRequest params{.environment_id = environment_id_,
                                       .process_id = std::move(process_id),
                                       .signal = signal};
  auto result = co_await service_->process_signal(std::move(params));
  co_return envd_process_result(std::move(result));
}

env::EnvironmentTask<env::ShellProcessSnapshot> EnvdEnvironmentProvider::kill_process(std::string process_id) {
  request::ProcessKillRequest params{.environment_id = environment_id_, .process_id = std::move(process_id)};
  auto result = co_await service_->process_kill(std::move(params));
  co_return envd_process_result(std::move(result));
}

}  // namespace quorvantis::envd
