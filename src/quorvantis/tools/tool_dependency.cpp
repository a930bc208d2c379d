#include "quorvantis/tools/tool_dependency.hpp"

#include <array>

#include "quorvantis/tools/tool.hpp"

namespace quorvantis::tools {

namespace {

constexpr std::array<std::string_view, 3> kProfileNames{"legacy", "filtered", "strict"};

// An array of strings only.
std::optional<std::set<std::string>> read_string_set(const base::Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    out.insert(element.get<std::string>());
  }
  return out;
}

}  // namespace

std::string_view tool_dependency_profile_name(ToolDependencyProfile profile) {
  return kProfileNames[static_cast<std::size_t>(profile)];
}

base::Json ToolDependencyRequirements::to_metadata_value() const {
  base::Json value = base::Json::object();
  value["profile"] = tool_dependency_profile_name(profile);
  value["host_capabilities"] = host_capabilities;
  value["context_capabilities"] = context_capabilities;
  value["shell_environment"] = shell_environment;
  return value;
}

std::optional<ToolDependencyRequirements> try_tool_dependency_requirements(const base::JsonObject& metadata) {
  const auto it = metadata.find(kToolDependenciesKey);
  if (it == metadata.end()) return ToolDependencyRequirements{};
  const base::Json& declaration = it->second;
  if (!declaration.is_object()) return std::nullopt;

  ToolDependencyRequirements requirements;
  const auto profile = declaration.find("profile");
  if (profile == declaration.end() || !profile->is_string()) return std::nullopt;
  const auto& profile_name = profile->get_ref<const std::string&>();
  bool known = false;
  for (std::size_t i = 0; i < kProfileNames.size(); ++i) {
    if (profile_name == kProfileNames[i]) {
      requirements.profile = static_cast<ToolDependencyProfile>(i);
      known = true;
    }
  }
  if (!known) return std::nullopt;

  const auto host = declaration.find("host_capabilities");
  if (host == declaration.end()) return std::nullopt;
  auto host_set = read_string_set(*host);
  if (!host_set) return std::nullopt;
  requirements.host_capabilities = std::move(*host_set);

  const auto shell = declaration.find("shell_environment");
  if (shell == declaration.end() || !shell->is_boolean()) return std::nullopt;
  requirements.shell_environment = shell->get<bool>();

  if (const auto context = declaration.find("context_capabilities"); context != declaration.end()) {
    auto context_set = read_string_set(*context);
    if (!context_set) return std::nullopt;
    requirements.context_capabilities = std::move(*context_set);
  }
  return requirements;
}

ToolDependencyRequirements tool_dependency_requirements(const base::JsonObject& metadata) {
  if (auto requirements = try_tool_dependency_requirements(metadata)) return std::move(*requirements);
  ToolDependencyRequirements strict;
  strict.profile = ToolDependencyProfile::strict;
  return strict;
}

std::pair<NestedToolInvoker, async::Receiver<NestedToolRequest>> NestedToolInvoker::channel(
    std::set<std::string> allowed_tool_names, std::size_t capacity) {
  auto [sender, receiver] = async::channel<NestedToolRequest>(capacity);
  NestedToolInvoker invoker(std::move(sender),
                            std::make_shared<const std::set<std::string>>(std::move(allowed_tool_names)));
  return {std::move(invoker), std::move(receiver)};
}

}  // namespace quorvantis::tools
