#pragma once
// A JSON value held by value whose copies share one immutable value until one of them changes: a
// payload (a tool's result) is handed from the tool to the stream, the pending returns, the
// history, the checkpoints and the requests, and a megabyte of text is copied by none of them. Its
// compact text is written once, when a text writer first needs it, and kept beside the value.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "quorvantis/base/json.hpp"

namespace quorvantis::base {

class SharedJson {
 public:
  SharedJson() = default;
  SharedJson(Json value) : node_(std::make_shared<Node>(std::move(value))) {}
  // Braces build what they build for a `Json`: {"a"} is an array, {{"k", 1}} an object.
  SharedJson(Json::initializer_list_t init) : SharedJson(Json(init)) {}
  SharedJson(std::string text) : SharedJson(Json(std::move(text))) {}
  SharedJson(const char* text) : SharedJson(Json(text)) {}

  const Json& get() const { return node_ ? node_->value : null_json(); }
  operator const Json&() const { return get(); }
  const Json& operator*() const { return get(); }
  const Json* operator->() const { return &get(); }

  // The value for changing: copied first when another copy shares it. What was written or
  // attached for the old value stays with it.
  Json& mutate();

  // The compact text a record writer writes for the value, written on first use and kept; safe
  // from any thread.
  const std::string& text() const;

  // Whether both hold the same value (not merely equal ones).
  bool shares(const SharedJson& other) const { return node_ == other.node_; }

  // One slot for the host language's own form of the value (the object converted from it or into
  // it), so that a value crossing to the host again is not converted again; null for the null
  // value, which holds no node. Only the host reads and writes the slot, under its own lock; it is
  // emptied with the value's last copy, or when its only holder changes the value.
  std::shared_ptr<void>* host_slot() const { return node_ ? &node_->host : nullptr; }

  // Shorthands for the reads most callers make.
  bool is_null() const { return get().is_null(); }
  bool is_object() const { return get().is_object(); }
  bool is_array() const { return get().is_array(); }
  bool is_string() const { return get().is_string(); }
  template <class K>
  bool contains(const K& key) const {
    return get().contains(key);
  }
  template <class K>
  const Json& at(const K& key) const {
    return get().at(key);
  }
  bool empty() const { return get().empty(); }
  std::size_t size() const { return get().size(); }
  std::string dump() const { return get().dump(); }
  template <class T>
  T get() const {
    return get().template get<T>();
  }
  template <class K>
  const Json& operator[](const K& key) const {
    return get()[key];
  }
  // Changes through the index copy first when the value is shared, as `mutate` does.
  template <class K>
  Json& operator[](K&& key) {
    return mutate()[std::forward<K>(key)];
  }

  friend bool operator==(const SharedJson& a, const SharedJson& b) { return a.node_ == b.node_ || a.get() == b.get(); }
  friend bool operator==(const SharedJson& a, const Json& b) { return a.get() == b; }
  // Against a text or a number, as a value compares.
  friend bool operator==(const SharedJson& a, const char* b) { return a.get() == b; }
  friend bool operator==(const SharedJson& a, const std::string& b) { return a.get() == b; }
  template <class T>
    requires std::is_arithmetic_v<T>
  friend bool operator==(const SharedJson& a, T b) {
    return a.get() == b;
  }

 private:
  struct Node {
    explicit Node(Json v) : value(std::move(v)) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node() { delete text.load(std::memory_order_acquire); }
    Json value;
    std::atomic<const std::string*> text{nullptr};
    std::shared_ptr<void> host;
  };

  static const Json& null_json() {
    static const Json null;
    return null;
  }

  // Never written through while another copy holds it.
  std::shared_ptr<Node> node_;
};

template <>
struct ExactEquality<SharedJson> {
  static bool equal(const SharedJson& a, const SharedJson& b) { return a.shares(b) || exact_equal(a.get(), b.get()); }
};

// Printed as the value, where a test reports a mismatch.
inline void PrintTo(const SharedJson& value, std::ostream* out) { *out << value.dump(); }

// Converted as the value itself, in both directions.
inline void to_json(Json& json, const SharedJson& value) { json = value.get(); }
inline void from_json(const Json& json, SharedJson& value) { value = SharedJson(json); }

}  // namespace quorvantis::base
