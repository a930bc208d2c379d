#include "quorvantis/context/dependency_store.hpp"

#include <cxxabi.h>

#include <cstdlib>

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

const std::shared_ptr<void>* DependencyStore::find(std::type_index type) const {
  if (!maps_) return nullptr;
  const auto& [values, types] = *maps_;
  auto indexed = types.find(type);
  if (indexed == types.end()) return nullptr;
  auto entry = values.find(indexed->second);
  if (entry == values.end() || entry->second.type != type) return nullptr;
  return &entry->second.value;
}

void DependencyStore::register_value(std::string name, std::shared_ptr<void> value,
                                     std::type_index type) {
  auto& [values, types] = base::unshare(maps_);
  auto existing = values.find(name);
  if (existing != values.end()) {
    // The old value's type loses its index only when the index named this entry; another holder
    // of that type, if any, takes over (the first in name order).
    const std::type_index old_type = existing->second.type;
    auto indexed = types.find(old_type);
    if (indexed != types.end() && indexed->second == name) {
      types.erase(indexed);
      for (const auto& [other_name, entry] : values) {
        if (other_name != name && entry.type == old_type) {
          types.emplace(old_type, other_name);
          break;
        }
      }
    }
    types.insert_or_assign(type, name);
    existing->second = Entry{std::move(value), type};
    return;
  }
  types.insert_or_assign(type, name);
  values.emplace(std::move(name), Entry{std::move(value), type});
}

void DependencyStore::extend(DependencyStore other) {
  if (!other.maps_) return;
  auto& [values, types] = base::unshare(maps_);
  const auto& [other_values, other_types] = *other.maps_;
  for (const auto& [name, entry] : other_values) {
    auto existing = values.find(name);
    if (existing != values.end()) {
      // Unlike registration, no other holder of the replaced type is searched for.
      auto indexed = types.find(existing->second.type);
      if (indexed != types.end() && indexed->second == name) types.erase(indexed);
      types.insert_or_assign(entry.type, name);
      existing->second = entry;
    } else {
      types.insert_or_assign(entry.type, name);
      values.emplace(name, entry);
    }
  }
  for (const auto& [type, name] : other_types) {
    if (values.contains(name)) types.insert_or_assign(type, name);
  }
}

DependencyStore DependencyStore::subset(const std::set<std::string>& names) const {
  DependencyStore result;
  if (!maps_) return result;
  auto& [values, types] = base::unshare(result.maps_);
  for (const auto& [name, entry] : maps_->values) {
    if (!names.contains(name)) continue;
    values.emplace(name, entry);
    types.insert_or_assign(entry.type, name);
  }
  for (const auto& [type, name] : maps_->types) {
    if (values.contains(name)) types.insert_or_assign(type, name);
  }
  return result;
}

}  // namespace quorvantis::context
