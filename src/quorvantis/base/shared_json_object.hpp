#pragma once
// A JSON object held by value whose copies share one map until one of them changes: the metadata
// every message of a long history carries is copied with the history at each step, and almost never
// changed.

#include <atomic>
#include <initializer_list>
#include <memory>
#include <utility>

#include "quorvantis/base/json.hpp"

namespace quorvantis::base {

class SharedJsonObject {
 public:
  using key_type = JsonObject::key_type;
  using mapped_type = JsonObject::mapped_type;
  using value_type = JsonObject::value_type;
  using const_iterator = JsonObject::const_iterator;
  using iterator = const_iterator;
  using size_type = JsonObject::size_type;

  SharedJsonObject() = default;
  SharedJsonObject(JsonObject object) {
    if (!object.empty()) object_ = std::make_shared<JsonObject>(std::move(object));
  }
  SharedJsonObject(std::initializer_list<value_type> entries) : SharedJsonObject(JsonObject(entries)) {}

  const JsonObject& get() const { return object_ ? *object_ : empty_object(); }
  operator const JsonObject&() const { return get(); }

  // The map for changing: copied first when another copy shares it.
  JsonObject& mutate() {
    if (!object_) {
      object_ = std::make_shared<JsonObject>();
    } else if (object_.use_count() != 1) {
      object_ = std::make_shared<JsonObject>(*object_);
    } else {
      // Orders whatever the last other holder did before it let go.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *object_;
  }

  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  size_type size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  template <class K>
  const_iterator find(const K& key) const {
    return get().find(key);
  }
  template <class K>
  bool contains(const K& key) const {
    return get().contains(key);
  }
  template <class K>
  size_type count(const K& key) const {
    return get().count(key);
  }
  template <class K>
  const Json& at(const K& key) const {
    return get().at(key);
  }

  template <class K>
  Json& operator[](K&& key) {
    return mutate()[std::forward<K>(key)];
  }
  template <class... Args>
  auto emplace(Args&&... args) {
    return mutate().emplace(std::forward<Args>(args)...);
  }
  template <class... Args>
  auto try_emplace(Args&&... args) {
    return mutate().try_emplace(std::forward<Args>(args)...);
  }
  template <class K, class V>
  auto insert_or_assign(K&& key, V&& value) {
    return mutate().insert_or_assign(std::forward<K>(key), std::forward<V>(value));
  }
  // Copies only when the key is there.
  template <class K>
  size_type erase(const K& key) {
    if (!contains(key)) return 0;
    return mutate().erase(key);
  }
  void clear() { object_.reset(); }

  friend bool operator==(const SharedJsonObject& a, const SharedJsonObject& b) {
    return a.object_ == b.object_ || a.get() == b.get();
  }
  friend bool operator==(const SharedJsonObject& a, const JsonObject& b) { return a.get() == b; }

 private:
  static const JsonObject& empty_object() {
    static const JsonObject empty;
    return empty;
  }

  std::shared_ptr<JsonObject> object_;
};

// Converted as the object itself, in both directions.
inline void to_json(Json& json, const SharedJsonObject& object) { json = object.get(); }
inline void from_json(const Json& json, SharedJsonObject& object) { object = json.get<JsonObject>(); }

}  // namespace quorvantis::base
