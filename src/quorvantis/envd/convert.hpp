#pragma once
// Conversions between the envd protocol's records and the environment's own. Where both describe
// a field under one key, the field list of each record says how it maps: `assign_fields` and
// `fields_as` carry every such field over (moved from an owned record, copied from a borrowed one),
// so no conversion names the fields again. `convert` serves the side that answers with envd
// records, `envd_provider::convert` the provider that reads them; each works on one record, on a
// borrowed list (elements copied) or on an owned list (elements moved), and lists keep their order.

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvantis/base/record.hpp"
#include "quorvantis/envd/types.hpp"
#include "quorvantis/environment/types.hpp"

namespace quorvantis::envd {

namespace detail {

// The position of the field named `key` in `fields`, or the list's size when none is.
template <class Fields>
constexpr std::size_t field_position(const Fields& fields, std::string_view key) {
  std::size_t found = std::tuple_size_v<Fields>;
  std::size_t at = 0;
  std::apply(
      [&](const auto&... field) {
        ((found = (found == std::tuple_size_v<Fields> && field.key == key) ? at : found, ++at), ...);
      },
      fields);
  return found;
}

}  // namespace detail

// Sets each field of `to` whose key `from`'s record also describes; the others keep their values.
// One key with two member types does not compile.
template <base::Record To, class From>
  requires base::Record<std::remove_cvref_t<From>>
void assign_fields(To& to, From&& from) {
  static constexpr auto to_fields = To::fields();
  static constexpr auto from_fields = std::remove_cvref_t<From>::fields();
  constexpr std::size_t from_count = std::tuple_size_v<std::remove_const_t<decltype(from_fields)>>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr auto& target = std::get<I>(to_fields);
          constexpr std::size_t at = detail::field_position(from_fields, target.key);
          if constexpr (at < from_count) {
            constexpr auto& source = std::get<at>(from_fields);
            using Target = typename std::remove_cvref_t<decltype(target)>::member_type;
            using Source = typename std::remove_cvref_t<decltype(source)>::member_type;
            static_assert(std::is_same_v<Target, Source>, "a field key names two member types");
            to.*(target.member) = std::forward<From>(from).*(source.member);
          }
        }(),
        ...);
  }(std::make_index_sequence<std::tuple_size_v<std::remove_const_t<decltype(to_fields)>>>{});
}

// A `To` holding the fields it shares with `from`, the others as a default-constructed `To` has them.
template <base::Record To, class From>
To fields_as(From&& from) {
  To to{};
  assign_fields(to, std::forward<From>(from));
  return to;
}

}  // namespace quorvantis::envd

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
