#include "quorvantis/context/dependency_store.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "quorvantis/base/copy_on_write.hpp"

namespace quorvantis::context {

namespace detail {

std::string qualified_type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return type.name();
  std::string name(demangled);
  std::free(demangled);
  return name;
}

}  // namespace detail

namespace {

template <class Entries>
auto entry_at(Entries& entries, std::string_view name) {
  return std::ranges::lower_bound(entries, name, std::less<>{}, [](const auto& entry) -> std::string_view {
    return *entry.name;
  });
}

// Whether `at` is the entry named `name`.
template <class Entries, class At>
bool is_named(const Entries& entries, At at, std::string_view name) {
  return at != entries.end() && *at->name == name;
}

// No entry of the type is found for it any more.
template <class Entries, class Key>
void unindex(Entries& entries, const Key& type) {
  for (auto& entry : entries) {
    if (entry.indexed && entry.type == type) entry.indexed = false;
  }
}

}  // namespace

bool DependencyStore::contains(std::string_view name) const {
  return entries_ && is_named(*entries_, entry_at(*entries_, name), name);
}

const std::shared_ptr<void>* DependencyStore::find(const TypeKey& type) const {
  if (!entries_) return nullptr;
  for (const auto& entry : *entries_) {
    if (entry.indexed && entry.type == type) return &entry.value;
  }
  return nullptr;
}

void DependencyStore::register_value(std::shared_ptr<const std::string> name, std::shared_ptr<void> value,
                                     const TypeKey& type) {
  auto& entries = base::unshare(entries_);
  auto at = entry_at(entries, *name);
  if (is_named(entries, at, *name)) {
    // The old value's type loses its index only when the index named this entry; another holder
    // of that type, if any, takes over (the first in name order).
    if (at->indexed) {
      at->indexed = false;
      for (auto& other : entries) {
        if (&other != &*at && other.type == at->type) {
          other.indexed = true;
          break;
        }
      }
    }
    unindex(entries, type);
    *at = Entry{std::move(at->name), std::move(value), type, true};
    return;
  }
  unindex(entries, type);
  entries.insert(at, Entry{std::move(name), std::move(value), type, true});
}

void DependencyStore::extend(DependencyStore other) {
  if (!other.entries_) return;
  auto& entries = base::unshare(entries_);
  const auto& incoming = *other.entries_;
  for (const auto& entry : incoming) {
    auto at = entry_at(entries, *entry.name);
    // Unlike registration, no other holder of the replaced type is searched for.
    unindex(entries, entry.type);
    if (is_named(entries, at, *entry.name)) {
      *at = Entry{at->name, entry.value, entry.type, true};
    } else {
      entries.insert(at, Entry{entry.name, entry.value, entry.type, true});
    }
  }
  for (const auto& entry : incoming) {
    if (!entry.indexed) continue;
    unindex(entries, entry.type);
    entry_at(entries, *entry.name)->indexed = true;
  }
}

DependencyStore DependencyStore::subset(const std::set<std::string>& names) const {
  DependencyStore result;
  if (!entries_) return result;
  auto& kept = base::unshare(result.entries_);
  // In name order, the last holder of a type is found for it, unless this store's own holder
  // survives.
  for (const auto& entry : *entries_) {
    if (!names.contains(*entry.name)) continue;
    unindex(kept, entry.type);
    kept.push_back(Entry{entry.name, entry.value, entry.type, true});
  }
  for (const auto& entry : *entries_) {
    if (!entry.indexed) continue;
    auto at = entry_at(kept, *entry.name);
    if (!is_named(kept, at, *entry.name)) continue;
    unindex(kept, entry.type);
    at->indexed = true;
  }
  return result;
}

}  // namespace quorvantis::context
