#pragma once
// The searchable index over the tools a proxy or tool search hides: one entry per visible tool and
// one per namespace (toolset id), scored against a text query by substring matches of its lower-
// cased tokens in the entry's name, description, namespace and parameters text.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/tools/toolset.hpp"

namespace quorvantis::tools {

// One visible tool of a wrapped toolset.
struct IndexedTool {
  std::string toolset;
  std::string name;
  std::string description;
  std::optional<std::string> namespace_;
  base::Json parameters;
  ToolPtr tool;
  // The toolset it came from (its retry budget and timeout apply to the tool).
  ToolsetPtr source;

  IndexedTool(std::string toolset_name, std::optional<std::string> namespace_name, ToolPtr tool,
              ToolsetPtr source = nullptr);
};

struct SearchEntry {
  enum class Kind : std::uint8_t { tool, namespace_ };

  std::string name;
  std::string description;
  std::optional<std::string> namespace_;
  base::Json parameters;
  Kind kind = Kind::tool;
  // The four texts scoring looks in, lower-cased once (ASCII letters only).
  std::string name_text;
  std::string description_text;
  std::string namespace_text;
  std::string parameters_text;

  static SearchEntry tool(const IndexedTool& indexed);
  static SearchEntry namespace_entry(std::string name, std::string description);
};

struct ToolProxyIndex {
  std::vector<SearchEntry> entries;
  std::map<std::string, IndexedTool, std::less<>> tools;
  std::map<std::string, std::vector<std::string>, std::less<>> namespaces;
};

// "Toolset: {namespace}" unless a description is configured.
std::string namespace_description(const std::map<std::string, std::string, std::less<>>& descriptions,
                                  const std::string& namespace_name);

// Builds the index over the toolsets, leaving out tools named in `hidden_names`.
ToolProxyIndex build_tool_index(const std::vector<ToolsetPtr>& toolsets, const std::vector<std::string>& hidden_names,
                                const std::map<std::string, std::string, std::less<>>& namespace_descriptions);

// The query's tokens: split at Unicode white space, ASCII letters lower-cased; a blank query is its
// own single token.
std::vector<std::string> query_tokens(std::string_view query);
// The entry's score, or none for 0.
std::optional<std::uint64_t> score_entry(std::string_view query, const SearchEntry& entry);
std::optional<std::uint64_t> score_tokens(const std::vector<std::string>& tokens, const SearchEntry& entry);

// Ranks the matching entries (score, then name in byte order, then entry order), takes the first
// `max_results` and returns their tools by name; a namespace entry brings all its tools.
std::map<std::string, const IndexedTool*, std::less<>> select_matching_tools(const ToolProxyIndex& index,
                                                                             std::string_view query,
                                                                             std::uint64_t max_results);

// {"name", "description", "namespace" (or null), "toolset", "parameters"}.
base::Json direct_tool_summary(const IndexedTool& indexed);

}  // namespace quorvantis::tools
