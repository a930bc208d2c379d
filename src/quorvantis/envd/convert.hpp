#pragma once
// Conversions between the envd protocol's resource and process records and the environment's own:
// field for field, with the process status mapped by name. `convert` serves the side that answers
// with envd records, `envd_provider::convert` the provider that reads them. Each works on one
// record, on a borrowed list (elements copied) or on an owned list (elements moved); lists keep
// their order.

#include <vector>

#include "quorvantis/envd/types.hpp"
#include "quorvantis/environment/types.hpp"

namespace quorvantis::envd::convert {

types::ResourceRef resource_to_envd(const environment::ResourceRef& resource);
types::ResourceRef resource_to_envd(environment::ResourceRef&& resource);
std::vector<types::ResourceRef> resource_to_envd(const std::vector<environment::ResourceRef>& resources);
std::vector<types::ResourceRef> resource_to_envd(std::vector<environment::ResourceRef>&& resources);

types::ProcessSnapshot process_to_envd(const environment::ShellProcessSnapshot& process);
types::ProcessSnapshot process_to_envd(environment::ShellProcessSnapshot&& process);
std::vector<types::ProcessSnapshot> process_to_envd(const std::vector<environment::ShellProcessSnapshot>& processes);
std::vector<types::ProcessSnapshot> process_to_envd(std::vector<environment::ShellProcessSnapshot>&& processes);

}  // namespace quorvantis::envd::convert

namespace quorvantis::envd::envd_provider::convert {

environment::ResourceRef resource_from_envd(const types::ResourceRef& resource);
environment::ResourceRef resource_from_envd(types::ResourceRef&& resource);
std::vector<environment::ResourceRef> resource_from_envd(const std::vector<types::ResourceRef>& resources);
std::vector<environment::ResourceRef> resource_from_envd(std::vector<types::ResourceRef>&& resources);

environment::ShellProcessSnapshot process_from_envd(const types::ProcessSnapshot& process);
environment::ShellProcessSnapshot process_from_envd(types::ProcessSnapshot&& process);
std::vector<environment::ShellProcessSnapshot> process_from_envd(const std::vector<types::ProcessSnapshot>& processes);
std::vector<environment::ShellProcessSnapshot> process_from_envd(std::vector<types::ProcessSnapshot>&& processes);

}  // namespace quorvantis::envd::envd_provider::convert
