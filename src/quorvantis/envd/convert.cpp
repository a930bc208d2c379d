#include "quorvantis/envd/convert.hpp"

#include <type_traits>
#include <utility>

namespace quorvantis::envd {

namespace {

// Each element by its fields: copied from a borrowed list, moved from an owned one.
template <class To, class List>
std::vector<To> each_as(List&& list) {
  std::vector<To> out;
  out.reserve(list.size());
  for (auto& element : list) {
    if constexpr (std::is_lvalue_reference_v<List>) {
      out.push_back(fields_as<To>(std::as_const(element)));
    } else {
      out.push_back(fields_as<To>(std::move(element)));
    }
  }
  return out;
}

}  // namespace

namespace convert {

types::ResourceRef resource_to_envd(const environment::ResourceRef& resource) {
  return fields_as<types::ResourceRef>(resource);
}
types::ResourceRef resource_to_envd(environment::ResourceRef&& resource) {
  return fields_as<types::ResourceRef>(std::move(resource));
}
std::vector<types::ResourceRef> resource_to_envd(const std::vector<environment::ResourceRef>& resources) {
  return each_as<types::ResourceRef>(resources);
}
std::vector<types::ResourceRef> resource_to_envd(std::vector<environment::ResourceRef>&& resources) {
  return each_as<types::ResourceRef>(std::move(resources));
}

types::ProcessSnapshot process_to_envd(const environment::ShellProcessSnapshot& process) {
  return fields_as<types::ProcessSnapshot>(process);
}
types::ProcessSnapshot process_to_envd(environment::ShellProcessSnapshot&& process) {
  return fields_as<types::ProcessSnapshot>(std::move(process));
}
std::vector<types::ProcessSnapshot> process_to_envd(const std::vector<environment::ShellProcessSnapshot>& processes) {
  return each_as<types::ProcessSnapshot>(processes);
}
std::vector<types::ProcessSnapshot> process_to_envd(std::vector<environment::ShellProcessSnapshot>&& processes) {
  return each_as<types::ProcessSnapshot>(std::move(processes));
}

}  // namespace convert

namespace envd_provider::convert {

environment::ResourceRef resource_from_envd(const types::ResourceRef& resource) {
  return fields_as<environment::ResourceRef>(resource);
}
environment::ResourceRef resource_from_envd(types::ResourceRef&& resource) {
  return fields_as<environment::ResourceRef>(std::move(resource));
}
std::vector<environment::ResourceRef> resource_from_envd(const std::vector<types::ResourceRef>& resources) {
  return each_as<environment::ResourceRef>(resources);
}
std::vector<environment::ResourceRef> resource_from_envd(std::vector<types::ResourceRef>&& resources) {
  return each_as<environment::ResourceRef>(std::move(resources));
}

environment::ShellProcessSnapshot process_from_envd(const types::ProcessSnapshot& process) {
  return fields_as<environment::ShellProcessSnapshot>(process);
}
environment::ShellProcessSnapshot process_from_envd(types::ProcessSnapshot&& process) {
  return fields_as<environment::ShellProcessSnapshot>(std::move(process));
}
std::vector<environment::ShellProcessSnapshot> process_from_envd(const std::vector<types::ProcessSnapshot>& processes) {
  return each_as<environment::ShellProcessSnapshot>(processes);
}
std::vector<environment::ShellProcessSnapshot> process_from_envd(std::vector<types::ProcessSnapshot>&& processes) {
  return each_as<environment::ShellProcessSnapshot>(std::move(processes));
}

}  // namespace envd_provider::convert

}  // namespace quorvantis::envd
