#include "quorvantis/environment/provider.hpp"

namespace quorvantis::environment {

EnvironmentLifecycleSnapshot ready_lifecycle_snapshot(std::string provider_id) {
  EnvironmentLifecycleSnapshot snapshot;
  snapshot.provider_id = std::move(provider_id);
  snapshot.state = EnvironmentLifecycleState::ready;
  snapshot.capabilities = {.inspect = true, .prepare = true, .stop = false, .cleanup_idle = false};
  return snapshot;
}

EnvironmentTask<ShellOutput> EnvironmentProvider::run_program(ProgramCommand) {
  co_return std::unexpected(EnvironmentError::unsupported_by(id(), "direct programs"));
}

std::shared_ptr<ProcessShellProvider> EnvironmentProvider::process_shell_provider(
    std::shared_ptr<EnvironmentProvider>) {
  return nullptr;
}

ShellReviewEnvironmentContext EnvironmentProvider::shell_review_context() const { return {}; }

EnvironmentTask<EnvironmentLifecycleSnapshot> EnvironmentProvider::inspect_lifecycle() {
  co_return ready_lifecycle_snapshot(id());
}

EnvironmentTask<EnvironmentLifecycleSnapshot> EnvironmentProvider::prepare() { co_return co_await inspect_lifecycle(); }

EnvironmentTask<EnvironmentLifecycleSnapshot> EnvironmentProvider::stop() {
  co_return std::unexpected(EnvironmentError::unsupported_by(id(), "explicit stop"));
}

EnvironmentTask<EnvironmentLifecycleSnapshot> EnvironmentProvider::cleanup_idle() {
  co_return std::unexpected(EnvironmentError::unsupported_by(id(), "idle cleanup"));
}

EnvironmentTask<ShellProcessSnapshot> ProcessShellProvider::start_program(ProgramCommand) {
  co_return std::unexpected(EnvironmentError::unsupported_by(id(), "direct background programs"));
}

}  // namespace quorvantis::environment

// Filled in with the path rules and the line search.
namespace quorvantis::environment {

EnvironmentTask<FileListResult> EnvironmentProvider::list_with_options(std::string, FileListOptions) {
  co_return std::unexpected(EnvironmentError::unsupported_by(id(), "listing options"));
}

std::vector<std::string> EnvironmentProvider::path_match_candidates(const std::string& path) const { return {path}; }

EnvironmentTask<std::vector<FileGlobMatch>> EnvironmentProvider::glob(std::string, std::string, FileGlobOptions) {
  co_return std::unexpected(EnvironmentError::unsupported_by(id(), "glob"));
}

EnvironmentTask<std::vector<FileGrepMatch>> EnvironmentProvider::grep(std::string, std::string, FileGrepOptions) {
  co_return std::unexpected(EnvironmentError::unsupported_by(id(), "grep"));
}

}  // namespace quorvantis::environment
