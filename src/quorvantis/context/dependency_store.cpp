#include "quorvantis/context/dependency_store.hpp"

#include <cxxabi.h>

#include <cstdlib>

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
  auto indexed = types_.find(type);
  if (indexed == types_.end()) return nullptr;
  auto entry = values_.find(indexed->second);
  if (entry == values_.end() || entry->second.type != type) return nullptr;
  return &entry->second.value;
}

void DependencyStore::register_value(std::string name, std::shared_ptr<void> value,
                                     std::type_index type) {
  auto existing = values_.find(name);
  if (existing != values_.end()) {
    // The old value's type loses its index only when the index named this entry; another holder
    // of that type, if any, takes over (the first in name order).
    const std::type_index old_type = existing->second.type;
    auto indexed = types_.find(old_type);
    if (indexed != types_.end() && indexed->second == name) {
      types_.erase(indexed);
      for (const auto& [other_name, entry] : values_) {
        if (other_name != name && entry.type == old_type) {
          types_.emplace(old_type, other_name);
          break;
        }
      }
    }
    types_.insert_or_assign(type, name);
    existing->second = Entry{std::move(value), type};
    return;
  }
  types_.insert_or_assign(type, name);
  values_.emplace(std::move(name), Entry{std::move(value), type});
}

void DependencyStore::extend(DependencyStore other) {
  for (auto& [name, entry] : other.values_) {
    auto existing = values_.find(name);
    if (existing != values_.end()) {
      // Unlike registration, no other holder of the replaced type is searched for.
      auto indexed = types_.find(existing->second.type);
      if (indexed != types_.end() && indexed->second == name) types_.erase(indexed);
      types_.insert_or_assign(entry.type, name);
      existing->second = entry;
    } else {
      types_.insert_or_assign(entry.type, name);
      values_.emplace(name, entry);
    }
  }
  for (auto& [type, name] : other.types_) {
    if (values_.contains(name)) types_.insert_or_assign(type, std::move(name));
  }
}

DependencyStore DependencyStore::subset(const std::set<std::string>& names) const {
  DependencyStore result;
  for (const auto& [name, entry] : values_) {
    if (!names.contains(name)) continue;
    result.values_.emplace(name, entry);
    result.types_.insert_or_assign(entry.type, name);
  }
  for (const auto& [type, name] : types_) {
    if (result.values_.contains(name)) result.types_.insert_or_assign(type, name);
  }
  return result;
}

}  // namespace quorvantis::context
