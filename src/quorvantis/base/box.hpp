#pragma once
// Values kept on the heap with value semantics. A record whose alternatives or members differ much
// in size holds its large ones boxed, so that every record of a long list is not as large as the
// largest. Copies of a box share one immutable value, counted: copying a record of a large value
// (a response, a tool return) is a count's increment, and the value is copied only when a holder
// writes through a box it shares with others, which then holds a copy of its own.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvantis::base {

namespace detail {

// One value and the number of boxes holding it.
template <class T>
struct BoxNode {
  std::atomic<std::size_t> holders{1};
  T value;

  template <class... A>
  explicit BoxNode(std::in_place_t, A&&... args) : value(std::forward<A>(args)...) {}
};

// The shared pointer of both boxes. Null when empty.
template <class T>
class SharedValue {
 public:
  SharedValue() noexcept = default;
  template <class... A>
  explicit SharedValue(std::in_place_t, A&&... args) : node_(new BoxNode<T>(std::in_place, std::forward<A>(args)...)) {}
  SharedValue(const SharedValue& other) noexcept : node_(other.node_) {
    if (node_) node_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  SharedValue(SharedValue&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  SharedValue& operator=(const SharedValue& other) noexcept {
    SharedValue(other).swap(*this);
    return *this;
  }
  SharedValue& operator=(SharedValue&& other) noexcept {
    SharedValue(std::move(other)).swap(*this);
    return *this;
  }
  ~SharedValue() { release(); }

  void swap(SharedValue& other) noexcept { std::swap(node_, other.node_); }
  bool has_value() const noexcept { return node_ != nullptr; }
  const T* get() const noexcept { return node_ ? &node_->value : nullptr; }
  bool same(const SharedValue& other) const noexcept { return node_ == other.node_; }
  void reset() noexcept { SharedValue().swap(*this); }

  // The value to write through: this holder's own, copied first when others share it. The
  // acquire pairs with the other holders' release, so their reads end before this write.
  T& own() {
    if (node_->holders.load(std::memory_order_acquire) != 1) SharedValue(std::in_place, node_->value).swap(*this);
    return node_->value;
  }
  template <class... A>
  T& emplace(A&&... args) {
    SharedValue(std::in_place, std::forward<A>(args)...).swap(*this);
    return node_->value;
  }

 private:
  void release() noexcept {
    if (node_ && node_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node_;
    node_ = nullptr;
  }

  BoxNode<T>* node_ = nullptr;
};

}  // namespace detail

template <class T>
class Box;

// An optional T kept on the heap: a member that is seldom set takes a pointer's room when unset.
template <class T>
class OptionalBox {
 public:
  using value_type = T;

  OptionalBox() noexcept = default;
  OptionalBox(std::nullopt_t) noexcept {}
  template <class... A>
  explicit OptionalBox(std::in_place_t, A&&... args) : value_(std::in_place, std::forward<A>(args)...) {}
  template <class U = T>
    requires(!std::same_as<std::remove_cvref_t<U>, OptionalBox> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> && std::constructible_from<T, U &&>)
  OptionalBox(U&& value) : value_(std::in_place, std::forward<U>(value)) {}
  // Shares the box's value.
  explicit OptionalBox(const Box<T>& box);
  OptionalBox& operator=(std::nullopt_t) noexcept {
    value_.reset();
    return *this;
  }

  bool has_value() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  const T& operator*() const noexcept { return *value_.get(); }
  T& operator*() { return value_.own(); }
  const T* operator->() const noexcept { return value_.get(); }
  T* operator->() { return &value_.own(); }
  void reset() noexcept { value_.reset(); }
  template <class... A>
  T& emplace(A&&... args) {
    return value_.emplace(std::forward<A>(args)...);
  }

  friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
    return a.has_value() == b.has_value() && (!a || a.value_.same(b.value_) || *a == *b);
  }

 private:
  detail::SharedValue<T> value_{};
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

  const T& operator*() const noexcept { return value_.has_value() ? *value_.get() : empty(); }
  T& operator*() { return value_.has_value() ? value_.own() : value_.emplace(); }
  const T* operator->() const noexcept { return &**this; }
  T* operator->() { return &**this; }
  // Whether the two share one value (so they are equal without comparing it).
  bool shares(const Box& other) const noexcept { return value_.has_value() && value_.same(other.value_); }

  friend bool operator==(const Box& a, const Box& b) { return a.shares(b) || *a == *b; }

 private:
  friend class OptionalBox<T>;

  static const T& empty() noexcept {
    static const T value{};
    return value;
  }

  detail::SharedValue<T> value_{};
};

template <class T>
OptionalBox<T>::OptionalBox(const Box<T>& box) : value_(box.value_) {
  if (!value_.has_value()) value_.emplace();
}

}  // namespace quorvantis::base
