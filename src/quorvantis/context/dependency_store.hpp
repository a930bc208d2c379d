#pragma once
// Shared service objects handed to tools, found by their type or by a name. The store is a plain
// value without a lock: copies share the stored objects, never duplicate them.

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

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
    const std::shared_ptr<void>* value = find(type_key<T>());
    return value ? std::static_pointer_cast<T>(*value) : nullptr;
  }

  // Stores the value under its type's key.
  template <class T>
  void insert(T value) {
    using U = std::decay_t<T>;
    register_value(static_name<U>(), std::make_shared<U>(std::move(value)), type_key<U>());
  }

  // Stores the given object itself, shared with the caller.
  template <class T>
  void insert_arc(std::shared_ptr<T> value) {
    register_value(static_name<T>(), std::move(value), type_key<T>());
  }

  // Stores the value under the given name.
  template <class T>
  void insert_named(std::string name, T value) {
    using U = std::decay_t<T>;
    register_value(std::make_shared<const std::string>(std::move(name)), std::make_shared<U>(std::move(value)),
                   type_key<U>());
  }

  // Copies every entry of `other` in, replacing entries of the same name; `other`'s choice of
  // name per type wins.
  void extend(DependencyStore other);

  // A new store holding only the entries named in `names`.
  DependencyStore subset(const std::set<std::string>& names) const;

  bool contains(std::string_view name) const;
  std::size_t size() const { return entries_ ? entries_->size() : 0; }

 private:
  // A type as the store compares it: by hash first, so that telling types apart takes no string
  // comparison of their names.
  struct TypeKey {
    const std::type_info* type;
    std::size_t hash;
    bool operator==(const TypeKey& other) const { return hash == other.hash && *type == *other.type; }
  };
  struct Entry {
    // Shared between the copies of a store; a type's key text is held without ownership.
    std::shared_ptr<const std::string> name;
    std::shared_ptr<void> value;
    TypeKey type;
    // Whether `get` finds this entry for its type; at most one entry of a type is.
    bool indexed = false;
  };
  // Sorted by name. A store holds a handful of entries, and is copied into every tool call.
  using Entries = std::vector<Entry>;

  template <class T>
  static TypeKey type_key() {
    static const TypeKey key{&typeid(T), typeid(T).hash_code()};
    return key;
  }
  template <class T>
  static std::shared_ptr<const std::string> static_name() {
    return std::shared_ptr<const std::string>(std::shared_ptr<void>(), &dependency_key<T>());
  }

  const std::shared_ptr<void>* find(const TypeKey& type) const;
  void register_value(std::shared_ptr<const std::string> name, std::shared_ptr<void> value, const TypeKey& type);

  // Shared between copies until one of them changes: a store is copied into every tool call, and
  // most copies are never changed. Null while empty.
  std::shared_ptr<const Entries> entries_;
};

}  // namespace quorvantis::context
