#pragma once
// Keeping what a nested call returned within the byte limit its parent's result allows, and the
// durable run id a caller may put into an agent context.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quorvantis/base/json.hpp"
#include "quorvantis/context/agent_context.hpp"

namespace quorvantis::runtime {

inline constexpr std::string_view kNestedToolResultKey = "nested_tool_result";
inline constexpr std::string_view kDurableRunIdKey = "quorvantis.durable_run_id";
inline constexpr std::string_view kCliRunIdKey = "cli.run_id";

// The first of {"result", "tool"}, {"result_omitted", "tool"}, {"result_omitted"} and null whose
// compact JSON fits in `max_bytes`; none when none fits.
std::optional<base::Json> bounded_nested_terminal_result(std::string_view tool_name, const base::Json& result,
                                                         std::size_t max_bytes);
// Sets the object content's "nested_tool_result" to the terminal value, or to ever smaller
// stand-ins, keeping the first that lets the whole content fit; else the content becomes the
// fallback error object when that fits, and otherwise stays as it was.
void attach_bounded_nested_terminal_result(base::Json& content, base::Json terminal, std::size_t max_bytes);

// The trimmed "quorvantis.durable_run_id" (or, when that key is absent, "cli.run_id") of a top-level
// run's context; none for a child run's context or a blank or non-text value.
std::optional<std::string> durable_run_id_from_context(const context::AgentContext& context);

}  // namespace quorvantis::runtime
