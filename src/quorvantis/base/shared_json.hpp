#pragma once
// A JSON value held by value whose copies share one immutable value until one of them changes: a
// payload (a tool's result) is handed from the tool to the stream, the pending returns, the
// history, the checkpoints and the requests, and a megabyte of text is copied by none of them. Its
// compact text is written once, when a text writer first needs it, and kept beside the value. A
// text may also be borrowed from its owner (a host string), and an object may be given by its
// compact text (a request body written from its parts): the value is then built from those bytes
// only when a reader needs it as a `Json`.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quorvantis/base/json.hpp"

namespace quorvantis::base {

// About the length of the value's compact text, so that the writer of a large value allocates its
// buffer once: every text and key at its length, a little for everything else.
std::size_t text_size_hint(const Json& json);
// Room for the text of a value whose plain size is `hint`: a few escapes fit without a second buffer.
std::size_t with_slack(std::size_t hint);

class SharedJson {
 public:
  SharedJson() = default;
  SharedJson(Json value) : node_(std::make_shared<Node>(std::move(value))) {}
  // Braces build what they build for a `Json`: {"a"} is an array, {{"k", 1}} an object.
  SharedJson(Json::initializer_list_t init) : SharedJson(Json(init)) {}
  SharedJson(std::string text) : SharedJson(Json(std::move(text))) {}
  SharedJson(const char* text) : SharedJson(Json(text)) {}

  // A text value over bytes that `owner` keeps valid and unchanged for as long as it lives, and
  // that any thread may read meanwhile. Readers of the value's characters or of its compact text
  // take them from there; the value itself is built from them the first time a reader needs it.
  static SharedJson borrowed_text(std::string_view text, std::shared_ptr<void> owner);
  // The object whose compact text is `text`, as the record writer writes it, written by one who
  // holds the object's parts rather than its value. Writers take that text; the value is read from
  // it the first time a reader needs it as a `Json`.
  static SharedJson object_text(std::string text);

  const Json& get() const {
    if (!node_) return null_json();
    if (!node_->built.load(std::memory_order_acquire)) build();
    return node_->value;
  }
  operator const Json&() const { return get(); }
  const Json& operator*() const { return get(); }
  const Json* operator->() const { return &get(); }

  // The value for changing: copied first when another copy shares it. What was written or
  // attached for the old value stays with it.
  Json& mutate();

  // The compact text a record writer writes for the value, written on first use and kept; safe
  // from any thread.
  const std::string& text() const;
  // The same text, kept alive by the result even after this value and its copies are gone.
  std::shared_ptr<const std::string> shared_text() const;

  // The characters of a text value, read without building a borrowed one; none for other kinds.
  std::optional<std::string_view> string_value() const;

  // Whether both hold the same value (not merely equal ones).
  bool shares(const SharedJson& other) const { return node_ == other.node_; }

  // One slot for the host language's own form of the value (the object converted from it or into
  // it), so that a value crossing to the host again is not converted again; null for the null
  // value, which holds no node. Only the host reads and writes the slot, under its own lock; it is
  // emptied with the value's last copy, or when its only holder changes the value.
  std::shared_ptr<void>* host_slot() const { return node_ ? &node_->host : nullptr; }

  // Shorthands for the reads most callers make.
  // They tell a borrowed text, or an object given by its text, for what it is without building it.
  bool is_null() const { return !node_ || (!unbuilt() && node_->value.is_null()); }
  bool is_object() const { return (unbuilt() && node_->from_text) || (!unbuilt() && get().is_object()); }
  bool is_array() const { return !unbuilt() && get().is_array(); }
  bool is_string() const { return unbuilt_borrowed() || (!unbuilt() && get().is_string()); }
  template <class K>
  bool contains(const K& key) const {
    return !unbuilt_borrowed() && get().contains(key);
  }
  template <class K>
  const Json& at(const K& key) const {
    return get().at(key);
  }
  bool empty() const { return !unbuilt_borrowed() && get().empty(); }
  std::size_t size() const { return unbuilt_borrowed() ? 1 : get().size(); }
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
    Node(std::string_view text, std::shared_ptr<void> owner)
        : borrowed(text), owner(std::move(owner)), built(false) {}
    explicit Node(std::string object_text)
        : from_text(true), built(false), text(new std::string(std::move(object_text))) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node() { delete text.load(std::memory_order_acquire); }
    Json value;  // for a borrowed text or an object given by its text, set once, when `built` turns true
    // A borrowed text's bytes and what keeps them.
    std::string_view borrowed;
    std::shared_ptr<void> owner;
    // Whether `value` is to be read from `text`, which the node was given, rather than from `borrowed`.
    bool from_text = false;
    std::atomic<bool> built{true};
    std::once_flag building;
    std::atomic<const std::string*> text{nullptr};
    std::shared_ptr<void> host;
  };

  // A borrowed text, or an object given by its text, whose value is not built yet.
  bool unbuilt() const { return node_ && !node_->built.load(std::memory_order_acquire); }
  // A borrowed text whose value is not built yet.
  bool unbuilt_borrowed() const { return unbuilt() && !node_->from_text; }
  void build() const;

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
