#pragma once
// Per-field operations driven by a record's `fields()` list: exact equality, the list of changed
// fields, a three-way merge of what changed and a two-way overlay. A field added to the list is
// compared, diffed and merged without touching any of these, so no copy of a record's field list
// can fall out of step with it.
//
// Equality here is the one for "same record" and "did it change" checks: JSON values compare
// through `exact_equal` (1 is not 1.0) at any depth, records field by field, containers element by
// element; other types use their own `==`.

#include <cmath>
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"

namespace quorvantis::base {

// Calls `fn(field)` for each field descriptor of `T` (its `key` and `member`), in list order.
template <Record T, class Fn>
constexpr void for_each_field(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, T::fields());
}

// A set of callables as one overloaded callable, for per-type merge rules.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

namespace detail {

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

// The std::variant a type is or derives from (a tagged union wrapped in a class of its own).
template <class... A>
const std::variant<A...>& as_variant(const std::variant<A...>& v) {
  return v;
}

}  // namespace detail

template <class T>
bool exact_equal(const T& a, const T& b);

namespace detail {

template <class T>
bool exact_equal_records(const T& a, const T& b) {
  bool same = true;
  for_each_field<T>([&](const auto& f) {
    if (same) same = base::exact_equal(a.*(f.member), b.*(f.member));
  });
  return same;
}

}  // namespace detail

template <class T>
bool exact_equal(const T& a, const T& b) {
  if constexpr (std::same_as<T, Json>) {
    return exact_equal(static_cast<const Json&>(a), static_cast<const Json&>(b));
  } else if constexpr (requires { ExactEquality<T>::equal(a, b); }) {
    return ExactEquality<T>::equal(a, b);
  } else if constexpr (Record<T>) {
    return detail::exact_equal_records(a, b);
  } else if constexpr (detail::IsOptional<T>::value) {
    return a.has_value() == b.has_value() && (!a || base::exact_equal(*a, *b));
  } else if constexpr (detail::IsBox<T>::value) {
    return base::exact_equal(*a, *b);
  } else if constexpr (detail::IsSharedPtr<T>::value) {
    return a == b || (a && b && base::exact_equal(*a, *b));
  } else if constexpr (detail::IsPair<T>::value) {
    return a.first == b.first && base::exact_equal(a.second, b.second);
  } else if constexpr (requires { detail::as_variant(a); }) {
    const auto& x = detail::as_variant(a);
    const auto& y = detail::as_variant(b);
    if (x.index() != y.index()) return false;
    return std::visit(
        [&](const auto& left) {
          using Alt = std::remove_cvref_t<decltype(left)>;
          return base::exact_equal(left, std::get<Alt>(y));
        },
        x);
  } else if constexpr (std::ranges::forward_range<T> && !std::is_convertible_v<const T&, std::string_view>) {
    // Copies sharing their elements hold the very same ones: a long history is compared by identity.
    if constexpr (requires { a.shares(b); }) {
      if (a.shares(b)) return true;
    }
    if constexpr (std::ranges::sized_range<const T>) {
      if (std::ranges::size(a) != std::ranges::size(b)) return false;
    }
    return std::ranges::equal(a, b, [](const auto& x, const auto& y) { return base::exact_equal(x, y); });
  } else if constexpr (std::floating_point<T>) {
    return a == b && (!SignedZerosApart::active() || std::signbit(a) == std::signbit(b));
  } else {
    return a == b;
  }
}

// The keys of the fields whose values differ exactly between `before` and `after`, in list order.
template <Record T>
std::vector<std::string_view> changed_fields(const T& before, const T& after) {
  std::vector<std::string_view> changed;
  for_each_field<T>([&](const auto& f) {
    if (!exact_equal(before.*(f.member), after.*(f.member))) changed.push_back(f.key);
  });
  return changed;
}

// The default three-way rule: `after`'s value when it differs from `before`'s, else `target`'s.
struct TakeIfChanged {
  template <class M>
  void operator()(M& target, const M& before, const M& after) const {
    if (!exact_equal(before, after)) target = after;
  }
};

// Applies to `target` what `after` changed relative to `before`, field by field: `merge(target
// member, before member, after member)` decides each field (for example `Overloaded{rule for one
// member type, ..., TakeIfChanged{}}`), so changes made to `target` meanwhile can be kept.
template <Record T, class Merge = TakeIfChanged>
void merge_changed_fields(T& target, const T& before, const T& after, Merge&& merge = {}) {
  for_each_field<T>([&](const auto& f) { merge(target.*(f.member), before.*(f.member), after.*(f.member)); });
}

// A record whose every field is `merge(base member, overlay member)`: one layer laid over another.
template <Record T, class Merge>
T overlay_fields(const T& base, const T& overlay, Merge&& merge) {
  T out{};
  for_each_field<T>([&](const auto& f) { out.*(f.member) = merge(base.*(f.member), overlay.*(f.member)); });
  return out;
}

}  // namespace quorvantis::base
