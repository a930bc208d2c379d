#include "quorvantis/tools/tool_search_index.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/writer.hpp"

namespace quorvantis::tools {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void fill_texts(SearchEntry& entry) {
  entry.name_text = ascii_lower(entry.name);
  entry.description_text = ascii_lower(entry.description);
  entry.namespace_text = ascii_lower(entry.namespace_.value_or(""));
  entry.parameters_text = ascii_lower(base::dump_json(entry.parameters));
}

}  // namespace

IndexedTool::IndexedTool(std::string toolset_name, std::optional<std::string> namespace_name, ToolPtr tool_ptr,
                         ToolsetPtr source_toolset)
    : toolset(std::move(toolset_name)),
      name(tool_ptr->name()),
      description(tool_ptr->description().value_or("")),
      namespace_(std::move(namespace_name)),
      parameters(tool_ptr->parameters_schema()),
      tool(std::move(tool_ptr)),
      source(std::move(source_toolset)) {}

SearchEntry SearchEntry::tool(const IndexedTool& indexed) {
  SearchEntry entry;
  entry.name = indexed.name;
  entry.description = indexed.description;
  entry.namespace_ = indexed.namespace_;
  entry.parameters = indexed.parameters;
  entry.kind = Kind::tool;
  fill_texts(entry);
  return entry;
}

SearchEntry SearchEntry::namespace_entry(std::string name, std::string description) {
  SearchEntry entry;
  entry.namespace_ = name;
  entry.name = std::move(name);
  entry.description = std::move(description);
  entry.kind = Kind::namespace_;
  fill_texts(entry);
  return entry;
}

std::string namespace_description(const std::map<std::string, std::string, std::less<>>& descriptions,
                                  const std::string& namespace_name) {
  if (const auto it = descriptions.find(namespace_name); it != descriptions.end()) return it->second;
  return fmt::format("Toolset: {}", namespace_name);
}

ToolProxyIndex build_tool_index(const std::vector<ToolsetPtr>& toolsets, const std::vector<std::string>& hidden_names,
                                const std::map<std::string, std::string, std::less<>>& namespace_descriptions) {
  ToolProxyIndex index;
  for (const auto& toolset : toolsets) {
    const auto namespace_name = toolset->id();
    const auto toolset_name = toolset->name();
    for (auto& tool : toolset->get_tools()) {
      auto name = tool->name();
      if (std::find(hidden_names.begin(), hidden_names.end(), name) != hidden_names.end()) continue;
      IndexedTool indexed(toolset_name, namespace_name, std::move(tool), toolset);
      if (namespace_name) index.namespaces[*namespace_name].push_back(name);
      index.entries.push_back(SearchEntry::tool(indexed));
      index.tools.insert_or_assign(std::move(name), std::move(indexed));
    }
    if (namespace_name && index.namespaces.contains(*namespace_name)) {
      index.entries.push_back(
          SearchEntry::namespace_entry(*namespace_name, namespace_description(namespace_descriptions, *namespace_name)));
    }
  }
  return index;
}

std::vector<std::string> query_tokens(std::string_view query) {
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  while (pos < query.size()) {
    // Skip white space, then take up to the next white space (scalar by scalar).
    auto at_space = [&](std::size_t at, std::size_t& length) {
      length = base::utf8_sequence_length(query, at);
      if (length == 0) {
        length = 1;
        return false;
      }
      return !base::trim_white_space(query.substr(at, length)).size();
    };
    std::size_t length = 0;
    if (at_space(pos, length)) {
      pos += length;
      continue;
    }
    const std::size_t start = pos;
    while (pos < query.size() && !at_space(pos, length)) pos += length;
    tokens.push_back(ascii_lower(query.substr(start, pos - start)));
  }
  if (tokens.empty()) tokens.push_back(ascii_lower(query));
  return tokens;
}

std::optional<std::uint64_t> score_tokens(const std::vector<std::string>& tokens, const SearchEntry& entry) {
  std::uint64_t score = 0;
  for (const auto& token : tokens) {
    if (entry.name_text.find(token) != std::string::npos) score += 3;
    if (entry.description_text.find(token) != std::string::npos) score += 2;
    if (entry.namespace_text.find(token) != std::string::npos) score += 2;
    if (entry.parameters_text.find(token) != std::string::npos) score += 1;
  }
  if (score == 0) return std::nullopt;
  return score;
}

std::optional<std::uint64_t> score_entry(std::string_view query, const SearchEntry& entry) {
  return score_tokens(query_tokens(query), entry);
}

std::map<std::string, const IndexedTool*, std::less<>> select_matching_tools(const ToolProxyIndex& index,
                                                                             std::string_view query,
                                                                             std::uint64_t max_results) {
  const auto tokens = query_tokens(query);
  std::vector<std::pair<std::uint64_t, const SearchEntry*>> matches;
  for (const auto& entry : index.entries) {
    if (auto score = score_tokens(tokens, entry)) matches.emplace_back(*score, &entry);
  }
  std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->name < b.second->name;
  });
  std::map<std::string, const IndexedTool*, std::less<>> selected;
  const auto take = std::min<std::uint64_t>(max_results, matches.size());
  for (std::size_t i = 0; i < take; ++i) {
    const SearchEntry& entry = *matches[i].second;
    if (entry.kind == SearchEntry::Kind::tool) {
      if (const auto it = index.tools.find(entry.name); it != index.tools.end()) {
        selected.insert_or_assign(it->first, &it->second);
      }
    } else if (const auto list = index.namespaces.find(entry.name); list != index.namespaces.end()) {
      for (const auto& name : list->second) {
        if (const auto it = index.tools.find(name); it != index.tools.end()) selected.insert_or_assign(it->first, &it->second);
      }
    }
  }
  return selected;
}

base::Json direct_tool_summary(const IndexedTool& indexed) {
  return base::Json{{"name", indexed.name},
                    {"description", indexed.description},
                    {"namespace", indexed.namespace_ ? base::Json(*indexed.namespace_) : base::Json()},
                    {"toolset", indexed.toolset},
                    {"parameters", indexed.parameters}};
}

}  // namespace quorvantis::tools
