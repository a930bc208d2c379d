#include "quorvantis/tools/tool.hpp"

#include <algorithm>
#include <array>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::tools {

namespace {

constexpr std::array<std::string_view, 5> kToolKindNames{"function", "output", "external", "unapproved",
                                                         "deferred"};

void push_trimmed_unique(std::vector<std::string>& list, std::string_view text) {
  const auto trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return;
  if (std::find(list.begin(), list.end(), trimmed) == list.end()) list.emplace_back(trimmed);
}

}  // namespace

std::string_view tool_kind_name(ToolKind kind) { return kToolKindNames[static_cast<std::size_t>(kind)]; }

std::optional<ToolKind> tool_metadata_kind(const base::JsonObject& metadata) {
  const auto it = metadata.find(kToolKindKey);
  if (it == metadata.end() || !it->second.is_string()) return std::nullopt;
  const auto& text = it->second.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kToolKindNames.size(); ++i) {
    if (text == kToolKindNames[i]) return static_cast<ToolKind>(i);
  }
  return std::nullopt;
}

void set_tool_metadata_kind(base::JsonObject& metadata, ToolKind kind) {
  metadata[std::string(kToolKindKey)] = tool_kind_name(kind);
}

std::vector<std::string> read_tool_metadata_string_list(const base::JsonObject& metadata, std::string_view key) {
  std::vector<std::string> list;
  const auto it = metadata.find(key);
  if (it == metadata.end() || !it->second.is_array()) return list;
  for (const auto& element : it->second) {
    if (element.is_string()) push_trimmed_unique(list, element.get_ref<const std::string&>());
  }
  return list;
}

void extend_tool_metadata_string_list(base::JsonObject& metadata, std::string_view key,
                                      const std::vector<std::string>& values) {
  auto list = read_tool_metadata_string_list(metadata, key);
  for (const auto& value : values) push_trimmed_unique(list, value);
  if (list.empty()) {
    metadata.erase(std::string(key));
  } else {
    metadata[std::string(key)] = list;
  }
}

base::Json approval_state_to_json(const ToolApprovalState& state) { return base::to_json(state); }

base::Decoded<ToolApprovalState> approval_state_from_json(const base::Json& json) {
  return base::from_json<ToolApprovalState>(json);
}

ToolContext ToolContext::with_tool_call_id(std::string id) && {
  dependencies.insert(ToolCallIdentity{std::move(id)});
  return std::move(*this);
}

ToolContext ToolContext::with_dependencies(context::DependencyStore store) && {
  if (auto identity = dependencies.get<ToolCallIdentity>()) store.insert(ToolCallIdentity{identity->tool_call_id});
  dependencies = std::move(store);
  return std::move(*this);
}

ToolContext ToolContext::with_trace_context(core::TraceContext trace) && {
  trace_context = std::move(trace);
  return std::move(*this);
}

ToolContext ToolContext::with_cancellation_token(core::CancellationToken token) && {
  cancellation_token = std::move(token);
  return std::move(*this);
}

ToolContext ToolContext::with_approval(ToolApprovalState state) && {
  approval = std::move(state);
  return std::move(*this);
}

std::optional<std::string> ToolContext::tool_call_id() const {
  if (auto identity = dependencies.get<ToolCallIdentity>()) return identity->tool_call_id;
  return std::nullopt;
}

ToolResult ToolResult::with_app_value(base::Json v) && {
  app_value = std::move(v);
  return std::move(*this);
}

ToolResult ToolResult::with_model_content(base::Json v) && {
  model_content = std::move(v);
  return std::move(*this);
}

ToolResult ToolResult::with_user_content(base::Json v) && {
  user_content = std::move(v);
  return std::move(*this);
}

ToolResult ToolResult::with_private_metadata(base::JsonObject map) && {
  private_metadata = std::move(map);
  return std::move(*this);
}

ToolResult ToolResult::with_metadata(base::JsonObject map) && {
  if (base::json_flag(metadata, kToolResultIsErrorKey)) map[std::string(kToolResultIsErrorKey)] = true;
  metadata = std::move(map);
  return std::move(*this);
}

asio::awaitable<std::expected<PreprocessOutcome, ToolError>> Tool::preprocess_user_input(ToolContext,
                                                                                        base::Json) const {
  co_return PreprocessOutcome{};
}

model::ToolDefinition Tool::definition() const {
  auto map = metadata();
  if (const auto retries = max_retries()) map[std::string(kMaxRetriesKey)] = *retries;
  if (const auto timeout = timeout_ms()) map[std::string(kTimeoutMsKey)] = *timeout;
  model::ToolDefinition definition;
  definition.name = name();
  definition.description = description();
  definition.parameters = parameters_schema();
  definition.return_schema = return_schema();
  definition.strict = strict_schema();
  definition.sequential = sequential();
  definition.metadata = std::move(map);
  return definition;
}

}  // namespace quorvantis::tools

QUORVANTIS_DEFINE_RECORD(quorvantis::tools::ToolApproved);
QUORVANTIS_DEFINE_RECORD(quorvantis::tools::ToolDenied);
QUORVANTIS_DEFINE_RECORD(quorvantis::tools::ToolApprovalState);
