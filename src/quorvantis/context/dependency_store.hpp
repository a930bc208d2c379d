#pragma once
// Shared service objects handed to tools, found by their type or by a name. The store is a plain
// value without a lock: copies share the stored objects, never duplicate them.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace quorvantis::context {

namespace detail {
// The demangled, fully qualified name of a type, e.g. "quorvantis::context::NoteStore".
std::string qualified_type_name(const std::type_info& type);
}  // namespace detail

// The key under which `DependencyStore::insert` keeps a value of type T: its fully qualified name,
// one constant text per type. A type whose key other components name in text (a handle a tool
// looks up by name, say) declares it as `kDependencyKey`, so the text does not depend on where
// the type lives in our namespaces. Host capability names are dotted ("quorvantis.environment"),
// so they never collide with these.
template <class T>
const std::string& dependency_key() {
  if constexpr (requires { std::string_view(T::kDependencyKey); }) {
    static const std::string key(T::kDependencyKey);
    return key;
  } else {
    static const std::string key = detail::qualified_type_name(typeid(T));
    return key;
  }
}

class DependencyStore {
 public:
  // The value of type T most recently registered, or nullptr.
  template <class T>
  std::shared_ptr<T> get() const {
    const std::shared_ptr<void>* value = find(typeid(T));
    return value ? std::static_pointer_cast<T>(*value) : nullptr;
  }

  // Stores the value under its type's key.
  template <class T>
  void insert(T value) {
    using U = std::decay_t<T>;
    register_value(dependency_key<U>(), std::make_shared<U>(std::move(value)), typeid(U));
  }

  // Stores the given object itself, shared with the caller.
  template <class T>
  void insert_arc(std::shared_ptr<T> value) {
    register_value(dependency_key<T>(), std::move(value), typeid(T));
  }

  // Stores the value under the given name.
  template <class T>
  void insert_named(std::string name, T value) {
    using U = std::decay_t<T>;
    register_value(std::move(name), std::make_shared<U>(std::move(value)), typeid(U));
  }

  // Copies every entry of `other` in, replacing entries of the same name; `other`'s choice of
  // name per type wins.
  void extend(DependencyStore other);

  // A new store holding only the entries named in `names`.
  DependencyStore subset(const std::set<std::string>& names) const;

  bool contains(std::string_view name) const { return maps_ && maps_->values.contains(name); }
  std::size_t size() const { return maps_ ? maps_->values.size() : 0; }

 private:
  struct Entry {
    std::shared_ptr<void> value;
    std::type_index type;
  };
  struct Maps {
    std::map<std::string, Entry, std::less<>> values;
    std::map<std::type_index, std::string> types;
  };

  const std::shared_ptr<void>* find(std::type_index type) const;
  void register_value(std::string name, std::shared_ptr<void> value, std::type_index type);

  // Shared between copies until one of them changes: a store is copied into every tool call, and
  // most copies are never changed. Null while empty.
  std::shared_ptr<const Maps> maps_;
};

}  // namespace quorvantis::context
