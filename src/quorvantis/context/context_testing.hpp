#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Message parts, times and limits shared by the context's tests.

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::context::test_support {

// The largest counter value, for checks that counters saturate.
inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

inline const base::Timestamp kStart = *base::parse_rfc3339("2026-01-02T03:04:05Z");

// The time `s` seconds after the epoch.
inline base::Timestamp at(std::int64_t s) { return base::Timestamp{} + std::chrono::seconds(s); }

inline model::ToolReturnPart make_tool_return(std::string id, std::string name, base::Json content) {
  model::ToolReturnPart part;
  part.tool_call_id = std::move(id);
  part.name = std::move(name);
  part.content = std::move(content);
  return part;
}

inline model::UserPromptPart user_prompt(std::string text) {
  model::UserPromptPart part;
  part.content.push_back(model::TextContent{std::move(text)});
  return part;
}

inline model::ToolCallPart tool_call(std::string id, std::string name) {
  model::ToolCallPart call;
  call.id = std::move(id);
  call.name = std::move(name);
  return call;
}

}  // namespace quorvantis::context::test_support
