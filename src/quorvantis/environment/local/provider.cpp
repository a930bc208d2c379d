#include "quorvantis/base/expected.hpp"
#include "quorvantis/environment/local_provider.hpp"

#include "quorvantis/environment/path.hpp"

namespace quorvantis::environment {

namespace fs = std::filesystem;

EnvironmentResult<LocalEnvironmentProvider> LocalEnvironmentProvider::create(const fs::path& root) {
  fs::path normalized = path::normalize_local_config_path(root);
  auto scratch = local_io::create_local_scratch_dir_with_workspace_fallback(normalized);
  if (!scratch) return base::forward_error(std::move(scratch));
  return from_root_and_scratch_dir(std::move(normalized), std::move(*scratch));
}

LocalEnvironmentProvider LocalEnvironmentProvider::from_root_and_scratch_dir(
    fs::path root, std::unique_ptr<local_io::LocalScratchDir> scratch_dir) {
  LocalEnvironmentProvider provider;
  provider.root = std::move(root);
  provider.allowed_paths = {provider.root};
  provider.policy.file = FilePolicy{.allowed_paths = {}, .allow_read = true, .allow_write = false};
  provider.policy.shell = ShellPolicy{.allowed_programs = {}, .allow_shell = false};
  provider.resources = std::make_shared<LocalProviderResources>(std::move(scratch_dir));
  provider.limiter = LocalExecutionLimiter::create();
  provider.rebuild_effective_allowed_paths();
  return provider;
}

LocalEnvironmentProvider LocalEnvironmentProvider::with_policy(EnvironmentPolicy new_policy) && {
  policy = std::move(new_policy);
  return std::move(*this);
}

LocalEnvironmentProvider LocalEnvironmentProvider::with_id(std::string new_id) && {
  id_ = std::move(new_id);
  return std::move(*this);
}

EnvironmentResult<LocalEnvironmentProvider> LocalEnvironmentProvider::with_scratch_namespace(std::string_view ns) && {
  auto segment = path::normalize_scratch_namespace(ns);
  if (!segment) return base::forward_error(std::move(segment));
  scratch_namespace = std::move(*segment);
  return std::move(*this);
}

LocalEnvironmentProvider LocalEnvironmentProvider::with_context_file_tree_roots(std::vector<fs::path> roots) && {
  context_file_tree_roots = std::move(roots);
  return std::move(*this);
}

LocalEnvironmentProvider LocalEnvironmentProvider::with_credential_variables_inherited(bool inherit) && {
  inherit_credential_variables = inherit;
  return std::move(*this);
}

void LocalEnvironmentProvider::rebuild_allowed_paths_with_managed_roots(const std::vector<fs::path>& paths) {
  std::vector<fs::path> list;
  for (const auto& p : paths) path::push_unique_path(list, path::normalize_local_config_path(p));
  path::push_unique_path(list, root);
  allowed_paths = std::move(list);
  rebuild_effective_allowed_paths();
}

void LocalEnvironmentProvider::rebuild_effective_allowed_paths() {
  effective_allowed_paths = allowed_paths;
  path::push_unique_path(effective_allowed_paths, path::normalize_local_config_path(scratch_dir_path()));
}

std::shared_ptr<ProcessShellProvider> LocalEnvironmentProvider::process_shell_provider(
    std::shared_ptr<EnvironmentProvider> self) {
  return std::static_pointer_cast<LocalEnvironmentProvider>(std::move(self));
}

EnvironmentTask<EnvironmentState> LocalEnvironmentProvider::export_state() {
  // Paths whose bytes are not UTF-8 are exported as their lossy text.
  base::Json allowed = base::Json::array();
  for (const auto& p : allowed_paths) allowed.push_back(path::display_local_path(p));
  EnvironmentState state;
  state.provider_id = id_;
  state.metadata = {{"allowed_paths", std::move(allowed)},
                    {"provider_kind", "local"},
                    {"root", path::display_local_path(root)}};
  co_return state;
}

}  // namespace quorvantis::environment
