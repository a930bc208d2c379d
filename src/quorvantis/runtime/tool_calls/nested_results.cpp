#include "quorvantis/runtime/tool_calls/nested_results.hpp"

#include "quorvantis/base/utf8.hpp"

namespace quorvantis::runtime {

namespace {

std::optional<std::size_t> compact_size(const base::Json& value) {
  try {
    return value.dump().size();
  } catch (const base::Json::exception&) {
    return std::nullopt;  // invalid UTF-8 in a string cannot be written
  }
}

bool fits(const base::Json& value, std::size_t max_bytes) {
  auto size = compact_size(value);
  return size && *size <= max_bytes;
}

std::optional<std::string> trimmed_text(const base::Json& value) {
  if (!value.is_string()) return std::nullopt;
  auto text = base::trim_white_space(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::optional<base::Json> bounded_nested_terminal_result(std::string_view tool_name, const base::Json& result,
                                                         std::size_t max_bytes) {
  auto size = compact_size(result);
  if (!size) return std::nullopt;
  if (*size <= max_bytes) {
    base::Json whole{{"result", result}, {"tool", tool_name}};
    if (fits(whole, max_bytes)) return whole;
  }
  for (auto candidate : {base::Json{{"result_omitted", true}, {"tool", tool_name}}, base::Json{{"result_omitted", true}},
                         base::Json()}) {
    if (fits(candidate, max_bytes)) return candidate;
  }
  return std::nullopt;
}

void attach_bounded_nested_terminal_result(base::Json& content, base::Json terminal, std::size_t max_bytes) {
  if (!content.is_object()) return;
  const std::string key(kNestedToolResultKey);
  for (auto& candidate : {std::move(terminal), base::Json{{"result_omitted", true}}, base::Json()}) {
    content[key] = candidate;
    if (fits(content, max_bytes)) return;
    content.erase(key);
  }
  base::Json fallback{{"error", "nested_effect_terminal"}, {"result_omitted", true}, {"success", false}};
  if (fits(fallback, max_bytes)) content = std::move(fallback);
}

std::optional<std::string> durable_run_id_from_context(const context::AgentContext& context) {
  if (context.parent_run_id) return std::nullopt;
  for (auto key : {kDurableRunIdKey, kCliRunIdKey}) {
    auto found = context.metadata.find(key);
    if (found != context.metadata.end()) return trimmed_text(found->second);
  }
  return std::nullopt;
}

}  // namespace quorvantis::runtime
