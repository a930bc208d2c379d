#pragma once
// Values kept on the heap with value semantics: copying a holder copies the value. A record whose
// alternatives or members differ much in size holds its large ones boxed, so that every record of
// a long list is not as large as the largest.

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvantis::base {

// An optional T kept on the heap: a member that is seldom set takes a pointer's room when unset.
template <class T>
class OptionalBox {
 public:
  using value_type = T;

  OptionalBox() noexcept = default;
  OptionalBox(std::nullopt_t) noexcept {}
  template <class... A>
  explicit OptionalBox(std::in_place_t, A&&... args) : value_(std::make_unique<T>(std::forward<A>(args)...)) {}
  template <class U = T>
    requires(!std::same_as<std::remove_cvref_t<U>, OptionalBox> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> && std::constructible_from<T, U &&>)
  OptionalBox(U&& value) : value_(std::make_unique<T>(std::forward<U>(value))) {}
  OptionalBox(const OptionalBox& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  OptionalBox(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(const OptionalBox& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  OptionalBox& operator=(OptionalBox&&) noexcept = default;
  OptionalBox& operator=(std::nullopt_t) noexcept {
    value_.reset();
    return *this;
  }

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const T& operator*() const noexcept { return *value_; }
  T& operator*() noexcept { return *value_; }
  const T* operator->() const noexcept { return value_.get(); }
  T* operator->() noexcept { return value_.get(); }
  void reset() noexcept { value_.reset(); }
  template <class... A>
  T& emplace(A&&... args) {
    value_ = std::make_unique<T>(std::forward<A>(args)...);
    return *value_;
  }

  friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
  }

 private:
  std::unique_ptr<T> value_{};
};

// Always holds a T. A box that was default-constructed or moved from reads as a default T and
// allocates one when first written through.
template <class T>
class Box {
 public:
  using value_type = T;

  Box() noexcept = default;
  template <class U = T>
    requires(!std::same_as<std::remove_cvref_t<U>, Box> && std::constructible_from<T, U &&>)
  Box(U&& value) : value_(std::in_place, std::forward<U>(value)) {}

  const T& operator*() const noexcept { return value_ ? *value_ : empty(); }
  T& operator*() { return value_ ? *value_ : value_.emplace(); }
  const T* operator->() const noexcept { return &**this; }
  T* operator->() { return &**this; }

  friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

 private:
  static const T& empty() noexcept {
    static const T value{};
    return value;
  }

  OptionalBox<T> value_{};
};

}  // namespace quorvantis::base
