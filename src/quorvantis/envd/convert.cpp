#include "quorvantis/envd/convert.hpp"

#include <utility>

namespace quorvantis::envd {

namespace {

types::ProcessStatus envd_process_status(environment::ShellProcessStatus status) {
  switch (status) {
    case environment::ShellProcessStatus::running:
      return types::ProcessStatus::running;
    case environment::ShellProcessStatus::completed:
      return types::ProcessStatus::completed;
    case environment::ShellProcessStatus::failed:
      return types::ProcessStatus::failed;
    case environment::ShellProcessStatus::killed:
      return types::ProcessStatus::killed;
  }
  return types::ProcessStatus::failed;
}

environment::ShellProcessStatus shell_process_status(types::ProcessStatus status) {
  switch (status) {
    case types::ProcessStatus::running:
      return environment::ShellProcessStatus::running;
    case types::ProcessStatus::completed:
      return environment::ShellProcessStatus::completed;
    case types::ProcessStatus::failed:
      return environment::ShellProcessStatus::failed;
    case types::ProcessStatus::killed:
      return environment::ShellProcessStatus::killed;
  }
  return environment::ShellProcessStatus::failed;
}

// Copies from a borrowed source, moves from an owned one.
template <class From, class To>
To copy_resource(From&& from) {
  return To{.id = std::forward<From>(from).id,
            .uri = std::forward<From>(from).uri,
            .metadata = std::forward<From>(from).metadata};
}

template <class From>
types::ProcessSnapshot envd_process_of(From&& from) {
  return {.process_id = std::forward<From>(from).process_id,
          .command = std::forward<From>(from).command,
          .status = envd_process_status(from.status),
          .stdout = std::forward<From>(from).stdout,
          .stderr = std::forward<From>(from).stderr,
          .return_code = from.return_code,
          .metadata = std::forward<From>(from).metadata};
}

template <class From>
environment::ShellProcessSnapshot shell_process_of(From&& from) {
  return {.process_id = std::forward<From>(from).process_id,
          .command = std::forward<From>(from).command,
          .stdout = std::forward<From>(from).stdout,
          .stderr = std::forward<From>(from).stderr,
          .return_code = from.return_code,
          .metadata = std::forward<From>(from).metadata,
          .status = shell_process_status(from.status)};
}

template <class To, class List, class Convert>
std::vector<To> convert_each(List&& list, Convert convert) {
  std::vector<To> out;
  out.reserve(list.size());
  for (auto& element : list) {
    if constexpr (std::is_const_v<std::remove_reference_t<List>> || std::is_lvalue_reference_v<List>) {
      out.push_back(convert(std::as_const(element)));
    } else {
      out.push_back(convert(std::move(element)));
    }
  }
  return out;
}

}  // namespace

namespace convert {

types::ResourceRef resource_to_envd(const environment::ResourceRef& resource) {
  return copy_resource<const environment::ResourceRef&, types::ResourceRef>(resource);
}
types::ResourceRef resource_to_envd(environment::ResourceRef&& resource) {
  return copy_resource<environment::ResourceRef, types::ResourceRef>(std::move(resource));
}
std::vector<types::ResourceRef> resource_to_envd(const std::vector<environment::ResourceRef>& resources) {
  return convert_each<types::ResourceRef>(resources, [](const auto& r) { return resource_to_envd(r); });
}
std::vector<types::ResourceRef> resource_to_envd(std::vector<environment::ResourceRef>&& resources) {
  return convert_each<types::ResourceRef>(std::move(resources),
                                          [](environment::ResourceRef&& r) { return resource_to_envd(std::move(r)); });
}

types::ProcessSnapshot process_to_envd(const environment::ShellProcessSnapshot& process) {
  return envd_process_of(process);
}
types::ProcessSnapshot process_to_envd(environment::ShellProcessSnapshot&& process) {
  return envd_process_of(std::move(process));
}
std::vector<types::ProcessSnapshot> process_to_envd(const std::vector<environment::ShellProcessSnapshot>& processes) {
  return convert_each<types::ProcessSnapshot>(processes, [](const auto& p) { return process_to_envd(p); });
}
std::vector<types::ProcessSnapshot> process_to_envd(std::vector<environment::ShellProcessSnapshot>&& processes) {
  return convert_each<types::ProcessSnapshot>(
      std::move(processes), [](environment::ShellProcessSnapshot&& p) { return process_to_envd(std::move(p)); });
}

}  // namespace convert

namespace envd_provider::convert {

environment::ResourceRef resource_from_envd(const types::ResourceRef& resource) {
  return copy_resource<const types::ResourceRef&, environment::ResourceRef>(resource);
}
environment::ResourceRef resource_from_envd(types::ResourceRef&& resource) {
  return copy_resource<types::ResourceRef, environment::ResourceRef>(std::move(resource));
}
std::vector<environment::ResourceRef> resource_from_envd(const std::vector<types::ResourceRef>& resources) {
  return convert_each<environment::ResourceRef>(resources, [](const auto& r) { return resource_from_envd(r); });
}
std::vector<environment::ResourceRef> resource_from_envd(std::vector<types::ResourceRef>&& resources) {
  return convert_each<environment::ResourceRef>(
      std::move(resources), [](types::ResourceRef&& r) { return resource_from_envd(std::move(r)); });
}

environment::ShellProcessSnapshot process_from_envd(const types::ProcessSnapshot& process) {
  return shell_process_of(process);
}
environment::ShellProcessSnapshot process_from_envd(types::ProcessSnapshot&& process) {
  return shell_process_of(std::move(process));
}
std::vector<environment::ShellProcessSnapshot> process_from_envd(const std::vector<types::ProcessSnapshot>& processes) {
  return convert_each<environment::ShellProcessSnapshot>(processes,
                                                         [](const auto& p) { return process_from_envd(p); });
}
std::vector<environment::ShellProcessSnapshot> process_from_envd(std::vector<types::ProcessSnapshot>&& processes) {
  return convert_each<environment::ShellProcessSnapshot>(
      std::move(processes), [](types::ProcessSnapshot&& p) { return process_from_envd(std::move(p)); });
}

}  // namespace envd_provider::convert

}  // namespace quorvantis::envd
