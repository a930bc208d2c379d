#pragma once

// The one spelling of error propagation: `if (!result) return base::forward_error(std::move(result));`
// hands a failed result's error on as the caller's own failure (a copy when given an lvalue).

#include <expected>
#include <utility>

namespace quorvantis::base {

template <class T, class E>
constexpr std::unexpected<E> forward_error(const std::expected<T, E>& result) {
  return std::unexpected<E>(result.error());
}

template <class T, class E>
constexpr std::unexpected<E> forward_error(std::expected<T, E>&& result) {
  return std::unexpected<E>(std::move(result).error());
}

}  // namespace quorvantis::base
