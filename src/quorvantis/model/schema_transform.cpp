#include "quorvantis/model/schema_transform.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvantis::model {

using base::Json;

namespace {

constexpr std::string_view kRefKey = "$ref";
constexpr std::string_view kDefsKey = "$defs";
constexpr std::string_view kDefinitionsKey = "definitions";
constexpr std::string_view kDefsPrefix = "#/$defs/";
constexpr std::string_view kDefinitionsPrefix = "#/definitions/";

// Keywords whose value maps names to schemas: the names are not keywords.
constexpr std::array<std::string_view, 3> kNameMapKeywords{"properties", "patternProperties",
                                                           "dependentSchemas"};
// Keywords whose value is instance data, not a schema.
constexpr std::array<std::string_view, 4> kDataKeywords{"const", "enum", "default", "examples"};

bool is_one_of(std::string_view key, auto const& keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The text after the definitions prefix of a reference, if it has one.
std::optional<std::string_view> ref_rest(const Json& ref) {
  if (!ref.is_string()) return std::nullopt;
  std::string_view text = ref.get_ref<const std::string&>();
  for (std::string_view prefix : {kDefsPrefix, kDefinitionsPrefix}) {
    if (text.starts_with(prefix)) return text.substr(prefix.size());
  }
  return std::nullopt;
}

std::size_t node_count(const Json& value) {
  std::size_t count = 1;
  if (value.is_structured()) {
    for (const auto& member : value) count += node_count(member);
  }
  return count;
}

class Inliner {
 public:
  Inliner(const Json& definitions, std::size_t max_nodes)
      : definitions_(definitions), budget_(max_nodes) {}

  void visit(Json& value) {
    if (value.is_array()) {
      for (auto& element : value) visit(element);
      return;
    }
    if (!value.is_object()) return;

    std::size_t pushed = 0;
    for (;;) {
      const auto ref = value.find(kRefKey);
      if (ref == value.end()) break;
      const auto rest = ref_rest(*ref);
      if (!rest) break;
      const auto definition = definitions_.find(*rest);
      if (definition == definitions_.end()) break;
      const std::string name(*rest);
      if (expanding(name) || !spend(name, *definition)) break;

      value.erase(ref);
      expanding_.push_back(name);
      ++pushed;
      if (value.empty()) {
        // A bare reference becomes its definition, which may itself be a reference.
        value = *definition;
        if (value.is_object()) continue;
        visit(value);
        pop(pushed);
        return;
      }
      if (definition->is_object()) {
        for (const auto& [key, member] : definition->items()) {
          if (!value.contains(key)) value[key] = member;
        }
      }
      break;
    }

    value.erase(std::string(kDefsKey));
    value.erase(std::string(kDefinitionsKey));
    for (auto& [key, member] : value.items()) {
      if (is_one_of(key, kDataKeywords)) continue;
      if (is_one_of(key, kNameMapKeywords) && member.is_object()) {
        for (auto& schema : member) visit(schema);
      } else {
        visit(member);
      }
    }
    pop(pushed);
  }

 private:
  bool expanding(const std::string& name) const {
    return std::find(expanding_.begin(), expanding_.end(), name) != expanding_.end();
  }

  bool spend(const std::string& name, const Json& definition) {
    auto [size, inserted] = sizes_.try_emplace(name, 0);
    if (inserted) size->second = node_count(definition);
    if (size->second > budget_) return false;
    budget_ -= size->second;
    return true;
  }

  void pop(std::size_t count) { expanding_.resize(expanding_.size() - count); }

  const Json& definitions_;
  std::size_t budget_;
  std::vector<std::string> expanding_;
  std::map<std::string, std::size_t, std::less<>> sizes_;
};

std::string unescape_pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out.push_back(token[i + 1] == '0' ? '~' : '/');
      ++i;
    } else {
      out.push_back(token[i]);
    }
  }
  return out;
}

// Finds the references left in a value, points them at the kept section and notes the
// definitions they need.
class KeptDefinitions {
 public:
  KeptDefinitions(const Json& definitions, std::string_view prefix)
      : definitions_(definitions), prefix_(prefix) {}

  void collect(Json& value) {
    if (value.is_array()) {
      for (auto& element : value) collect(element);
      return;
    }
    if (!value.is_object()) return;
    for (auto& [key, member] : value.items()) {
      if (key == kRefKey && member.is_string()) {
        note(member);
      } else if (!is_one_of(key, kDataKeywords)) {
        collect(member);
      }
    }
  }

  // The kept definitions, their own references followed to a fixed point.
  Json section() {
    Json kept = Json::object();
    while (!pending_.empty()) {
      const std::string name = std::move(pending_.back());
      pending_.pop_back();
      Json& definition = kept[name] = definitions_.at(name);
      collect(definition);
    }
    return kept;
  }

 private:
  void note(Json& ref) {
    const auto rest = ref_rest(ref);
    if (!rest) return;
    std::string name(*rest);
    if (!definitions_.contains(name)) {
      // A pointer into a definition ("#/$defs/a/properties/b") needs the definition it starts in.
      name = unescape_pointer_token(rest->substr(0, rest->find('/')));
      if (!definitions_.contains(name)) return;
    }
    // Kept definitions live under one section: point the reference there.
    ref = std::string(prefix_) + std::string(*rest);
    if (needed_.insert(name).second) pending_.push_back(std::move(name));
  }

  const Json& definitions_;
  std::string_view prefix_;
  std::set<std::string> needed_;
  std::vector<std::string> pending_;
};

}  // namespace

void inline_schema_refs(Json& value, const Json& definitions, std::size_t max_nodes) {
  if (!definitions.is_object()) return;
  Inliner(definitions, max_nodes).visit(value);
}

Json inline_definitions(const Json& schema, std::size_t max_nodes) {
  Json copy = schema;
  if (!copy.is_object()) return copy;

  std::string_view section_key = kDefsKey;
  auto section = copy.find(kDefsKey);
  if (section == copy.end()) {
    section_key = kDefinitionsKey;
    section = copy.find(kDefinitionsKey);
  }
  if (section != copy.end() && section->is_object() && !section->empty()) {
    const Json definitions = std::move(*section);
    inline_schema_refs(copy, definitions, max_nodes);
    copy.erase(std::string(kDefsKey));
    copy.erase(std::string(kDefinitionsKey));

    KeptDefinitions kept(definitions,
                         section_key == kDefsKey ? kDefsPrefix : kDefinitionsPrefix);
    kept.collect(copy);
    Json needed = kept.section();
    if (!needed.empty()) copy[std::string(section_key)] = std::move(needed);
    return copy;
  }
  copy.erase(std::string(kDefsKey));
  copy.erase(std::string(kDefinitionsKey));
  return copy;
}

}  // namespace quorvantis::model
