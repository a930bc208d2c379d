#include "quorvantis/stream/display/tool.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/stream/display/common.hpp"
#include "quorvantis/stream/display/custom.hpp"

namespace quorvantis::stream::tool {

namespace {

using base::Json;
using K = DisplayMessageKind;

// The context-handoff tool, matched exactly (case-sensitive).
constexpr std::string_view kHandoffTool = "summarize";

DisplayMessage message(const DisplayProjectionContext& context, std::uint64_t sequence, const std::string& run_id,
                       K kind, Json payload, std::string preview, const base::Clock& clock) {
  auto out = projected_message(context, sequence, run_id, kind, clock);
  out.payload = std::move(payload);
  out.preview = std::move(preview);
  return out;
}

Json call_identity(const model::ToolCallPart& call) {
  return Json{{"name", call.name}, {"tool_call_id", call.id}, {"tool_name", call.name}};
}

// A handoff result's own payload: the "payload" of a {"operation": "summarize", ...} envelope,
// else the whole content.
Json handoff_payload(const Json& content) {
  if (content.is_object()) {
    const auto operation = content.find("operation");
    const auto payload = content.find("payload");
    if (operation != content.end() && operation->is_string() && *operation == kHandoffTool &&
        payload != content.end()) {
      return *payload;
    }
  }
  return content;
}

}  // namespace

std::vector<DisplayMessage> project_tool_call_messages(const DisplayProjectionContext& context,
                                                       std::uint64_t sequence, std::string run_id,
                                                       const model::ToolCallPart& call, bool from_response,
                                                       const base::Clock& clock) {
  std::vector<DisplayMessage> out;
  auto arguments = call.arguments.replay_value();
  if (call.name == kHandoffTool) {
    out.push_back(message(context, sequence, run_id, K::handoff_started, arguments, "handoff summary started", clock));
  }
  out.push_back(message(context, sequence, run_id, K::tool_call_start, call_identity(call),
                        fmt::format("tool call {}", call.name), clock));
  auto wire = call.arguments.wire_json_string();
  auto args = call_identity(call);
  args["arguments"] = std::move(arguments);
  args["delta"] = wire;
  out.push_back(message(context, sequence, run_id, K::tool_call_args, std::move(args), std::move(wire), clock));
  if (from_response) {
    out.push_back(message(context, sequence, run_id, K::tool_call_end, call_identity(call),
                          fmt::format("tool call {} ended", call.name), clock));
  }
  return out;
}

std::vector<DisplayMessage> project_tool_return_messages(const DisplayProjectionContext& context,
                                                         std::uint64_t sequence, std::string run_id,
                                                         const model::ToolReturnPart& result,
                                                         const base::Clock& clock) {
  std::vector<DisplayMessage> out;
  Json payload{{"content", result.content},
               {"is_error", result.is_error},
               {"tool_call_id", result.tool_call_id},
               {"tool_name", result.name}};
  if (result.user_content) payload["user_content"] = *result.user_content;
  if (result.app_value) payload["app_value"] = *result.app_value;
  if (!result.metadata.empty()) payload["metadata"] = result.metadata;
  out.push_back(message(context, sequence, run_id, K::tool_call_result, std::move(payload),
                        fmt::format("tool result {}", result.name), clock));
  if (result.name == kHandoffTool) {
    auto handoff = handoff_payload(result.content);
    if (!result.is_error) {
      out.push_back(message(context, sequence, run_id, K::handoff_completed, std::move(handoff),
                            "handoff summary completed", clock));
    } else {
      const auto error = custom::payload_string(handoff, {"error", "message", "reason"});
      auto preview = error ? fmt::format("handoff summary failed: {}", *error) : std::string("handoff summary failed");
      out.push_back(
          message(context, sequence, run_id, K::handoff_failed, std::move(handoff), std::move(preview), clock));
    }
  }
  return out;
}

}  // namespace quorvantis::stream::tool
