#include "quorvantis/tools/error.hpp"

#include <array>

#include <fmt/format.h>

#include "quorvantis/base/debug_quote.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::tools {

namespace {

using Kind = ToolError::Kind;

struct KindInfo {
  std::string_view name;
  std::string_view how_to_fix;
  bool retryable;
  bool retry_requires_corrected_input;
  bool model_retryable;  // also "runtime_retryable"
  bool is_error;
};

// Indexed by Kind. The guidance of feedback and model_retry ends with the error's message.
constexpr std::array<KindInfo, 10> kKinds{{
    {"not_found",
     "Use one of the tools advertised in the current tool list. Check the exact tool name, namespace, and "
     "whether the tool is available in this agent context.",
     true, true, false, false},
    {"invalid_arguments",
     "Correct the tool arguments so they match the tool's JSON schema and retry the same tool call. Include "
     "required fields, use the documented field names and types, and avoid unsupported values.",
     true, true, true, true},
    {"execution",
     "This looks like an unexpected tool/runtime failure. The runtime may retry the same tool call "
     "automatically. If it still fails, inspect the message and choose a safer alternative or report the "
     "tool/provider issue.",
     true, false, false, true},
    {"user_error",
     "This is an application or integration usage error, not a model-correctable tool failure. Fix the "
     "runtime/tool wiring, required dependencies, or call path before retrying.",
     false, false, false, true},
    {"timeout",
     "Retry with a larger timeout, reduce the amount of work, or run long-running work in background mode "
     "when the tool supports it.",
     true, true, false, true},
    {"cancelled",
     "The owning agent run requested cancellation. Do not retry inside the cancelled run; resume or start a "
     "new run if work should continue.",
     false, false, false, true},
    {"feedback",
     "Use this feedback to choose the next step; do not repeat the same call unchanged unless the underlying "
     "condition changed: ",
     true, false, false, false},
    {"model_retry", "Follow this correction request and call the tool again with adjusted arguments: ", true, true,
     true, true},
    {"approval_required",
     "Wait for the approval decision. If approval is denied, change the plan or arguments before trying again.",
     false, false, false, true},
    {"call_deferred",
     "Wait for the deferred result or use the runtime/session mechanism that resumes deferred tool calls. Do "
     "not immediately repeat the same call unless the deferral target changed.",
     false, false, false, true},
}};

const KindInfo& info(Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

std::string model_message(const ToolError& error) {
  switch (error.kind()) {
    case Kind::not_found:
      return fmt::format("tool {} is not registered for this run", base::debug_quote(error.tool_name()));
    case Kind::timeout:
      return fmt::format("tool execution exceeded the {}ms timeout", error.timeout_ms());
    case Kind::approval_required:
      return "tool call requires approval before execution";
    case Kind::call_deferred:
      return "tool call was deferred to an external worker or later run";
    default:
      return error.message();
  }
}

std::string how_to_fix(const ToolError& error) {
  std::string text(info(error.kind()).how_to_fix);
  if (error.kind() == Kind::feedback || error.kind() == Kind::model_retry) text += error.message();
  return text;
}

}  // namespace

std::string_view tool_error_kind_name(ToolError::Kind kind) { return info(kind).name; }

ToolError ToolError::not_found(std::string tool_name) { return {Kind::not_found, std::move(tool_name)}; }

#define QUORVANTIS_TOOL_ERROR_WITH_MESSAGE(kind_name)                          \
  ToolError ToolError::kind_name(std::string tool_name, std::string message) { \
    ToolError error(Kind::kind_name, std::move(tool_name));                    \
    error.message_ = std::move(message);                                       \
    return error;                                                              \
  }
QUORVANTIS_TOOL_ERROR_WITH_MESSAGE(invalid_arguments)
QUORVANTIS_TOOL_ERROR_WITH_MESSAGE(execution)
QUORVANTIS_TOOL_ERROR_WITH_MESSAGE(user_error)
QUORVANTIS_TOOL_ERROR_WITH_MESSAGE(cancelled)
QUORVANTIS_TOOL_ERROR_WITH_MESSAGE(feedback)
QUORVANTIS_TOOL_ERROR_WITH_MESSAGE(model_retry)
#undef QUORVANTIS_TOOL_ERROR_WITH_MESSAGE

ToolError ToolError::timeout(std::uint64_t timeout_ms, std::string tool_name) {
  ToolError error(Kind::timeout, std::move(tool_name));
  error.timeout_ms_ = timeout_ms;
  return error;
}

ToolError ToolError::approval_required(base::Json approval, std::string tool_name) {
  ToolError error(Kind::approval_required, std::move(tool_name));
  error.payload_ = std::move(approval);
  return error;
}

ToolError ToolError::call_deferred(base::Json deferred, std::string tool_name) {
  ToolError error(Kind::call_deferred, std::move(tool_name));
  error.payload_ = std::move(deferred);
  return error;
}

ToolError ToolError::with_private_metadata(ToolError error, base::JsonObject map) {
  if (!map.empty()) error.wrappers_.push_back(std::move(map));
  return error;
}

ToolError ToolError::without_retries(ToolError error) {
  error.without_retries_ = true;
  return error;
}

ToolError ToolError::unwrapped() const {
  ToolError inner = *this;
  if (!inner.wrappers_.empty()) inner.wrappers_.pop_back();
  return inner;
}

base::JsonObject ToolError::private_metadata() const {
  base::JsonObject merged;
  for (const auto& map : wrappers_) {
    for (const auto& [key, value] : map) merged[key] = value;
  }
  return merged;
}

std::string ToolError::display() const {
  switch (kind_) {
    case Kind::not_found:
      return fmt::format("tool not found: {}", tool_name_);
    case Kind::invalid_arguments:
      return fmt::format("invalid tool arguments for {}: {}", tool_name_, message_);
    case Kind::execution:
      return fmt::format("tool {} failed: {}", tool_name_, message_);
    case Kind::user_error:
      return fmt::format("tool {} user error: {}", tool_name_, message_);
    case Kind::timeout:
      return fmt::format("tool {} timed out after {}ms", tool_name_, timeout_ms_);
    case Kind::cancelled:
      return fmt::format("tool {} cancelled: {}", tool_name_, message_);
    case Kind::feedback:
      return fmt::format("tool {} returned feedback: {}", tool_name_, message_);
    case Kind::model_retry:
      return fmt::format("tool {} requested model retry: {}", tool_name_, message_);
    case Kind::approval_required:
      return fmt::format("tool {} requires approval", tool_name_);
    case Kind::call_deferred:
      return fmt::format("tool {} call deferred", tool_name_);
  }
  return {};
}

std::pair<std::string_view, base::JsonObject> tool_error_metadata(const ToolError& error) {
  base::JsonObject metadata;
  switch (error.kind()) {
    case Kind::timeout:
      metadata["timeout_ms"] = error.timeout_ms();
      break;
    case Kind::approval_required:
      metadata["control_flow"] = "approval_required";
      metadata["approval"] = error.payload();
      break;
    case Kind::call_deferred:
      metadata["control_flow"] = "call_deferred";
      metadata["deferred"] = error.payload();
      break;
    default:
      break;
  }
  return {tool_error_kind_name(error.kind()), std::move(metadata)};
}

model::ToolReturnPart error_return(const model::ToolCallPart& call, const ToolError& error) {
  auto [kind, metadata] = tool_error_metadata(error);
  const KindInfo& flags = info(error.kind());
  const std::string message = model_message(error);
  const std::string guidance = how_to_fix(error);

  base::Json content = base::Json::object();
  const auto fill = [&](auto& map) {
    map["error_kind"] = kind;
    map["tool"] = error.tool_name();
    map["message"] = message;
    map["how_to_fix"] = guidance;
    map["retryable"] = flags.retryable;
    map["retry_requires_corrected_input"] = flags.retry_requires_corrected_input;
    map["runtime_retryable"] = flags.model_retryable;
    map["model_retryable"] = flags.model_retryable;
    map["unexpected"] = error.unexpected();
  };
  fill(metadata);
  if (const auto it = metadata.find("control_flow"); it != metadata.end() && it->second == "approval_required") {
    // The reviewer sees what the model asked to run.
    metadata["quorvantis.approval_tool_arguments"] = call.arguments.execution_value();
  }
  fill(content);
  content.erase("error_kind");
  content["error"] = error.display();
  content["kind"] = kind;
  content["success"] = false;

  model::ToolReturnPart part;
  part.tool_call_id = call.id;
  part.name = call.name;
  part.content = std::move(content);
  part.is_error = flags.is_error;
  part.metadata = std::move(metadata);
  part.private_metadata = error.private_metadata();
  return part;
}

model::ToolReturnPart retry_error_return(const model::ToolCallPart& call, const ToolError& error,
                                         std::uint64_t tool_retry, std::uint64_t max_retries) {
  auto part = error_return(call, error);
  if (error.kind() != Kind::execution) return part;
  part.metadata["tool_retry"] = tool_retry;
  part.metadata["max_retries"] = max_retries;
  if (part.content.is_object()) {
    part.content["tool_retry"] = tool_retry;
    part.content["max_retries"] = max_retries;
  }
  return part;
}

model::ToolReturnPart success_return(const model::ToolCallPart& call, ToolResult result) {
  model::ToolReturnPart part;
  part.is_error = base::json_flag(result.metadata, kToolResultIsErrorKey);
  part.tool_call_id = call.id;
  part.name = call.name;
  if (result.model_content) {
    part.content = std::move(*result.model_content);
  } else {
    part.content = std::move(result.value);
  }
  part.app_value = std::move(result.app_value);
  part.user_content = std::move(result.user_content);
  part.metadata = std::move(result.metadata);
  part.private_metadata = std::move(result.private_metadata);
  return part;
}

}  // namespace quorvantis::tools
