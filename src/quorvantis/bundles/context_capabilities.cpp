#include "quorvantis/bundles/context_capabilities.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/context/runtime_context.hpp"
#include "quorvantis/model/instructions.hpp"
#include "quorvantis/runtime/request/request_parts.hpp"

namespace quorvantis::bundles {

namespace {

using Messages = std::vector<model::ModelMessage>;

std::optional<std::string_view> context_block_origin(const model::ModelRequestPart& part) {
  return std::visit([](const auto& typed) { return model::instructions::context_origin_metadata(typed.metadata); },
                    part);
}

bool has_context_block_origin(const model::ModelRequestPart& part, std::string_view origin) {
  return context_block_origin(part) == origin;
}

model::ModelRequest* latest_request_of(Messages& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (auto* request = std::get_if<model::ModelRequest>(&*it)) return request;
  }
  return nullptr;
}

// The request answers the model's tool calls rather than starting a user turn.
bool continues_tool_results(const model::ModelRequest& request) {
  return std::any_of(request.parts.begin(), request.parts.end(), [](const model::ModelRequestPart& part) {
    return std::holds_alternative<model::ToolReturnPart>(part) || std::holds_alternative<model::RetryPromptPart>(part);
  });
}

void remove_context_blocks(model::ModelRequest& request, std::string_view origin) {
  erase_if(request.parts, [origin](const auto& part) { return has_context_block_origin(part, origin); });
}

// A restored request (after compaction or a handoff) keeps the runtime block after its own parts.
bool keeps_runtime_block_last(const model::ModelRequest& request) {
  auto keep = request.metadata.find(std::string(kRequestKeepKey));
  if (keep == request.metadata.end()) keep = request.metadata.find(std::string(kRequestLegacyKeepKey));
  if (keep == request.metadata.end() || !keep->second.is_string()) return false;
  const auto& value = keep->second.get_ref<const std::string&>();
  return value == "compact" || value == "handoff";
}

void insert_at_standard_position(model::ModelRequest& request, model::ModelRequestPart part) {
  const auto index = runtime::request_instruction_end_index(request.parts);
  request.parts.mutate().insert(request.parts.mutate().begin() + static_cast<std::ptrdiff_t>(index), std::move(part));
}

// Whether an earlier request of the conversation already carries the environment block.
bool history_has_environment_block(const Messages& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const model::ModelMessage& message) {
    const auto* request = std::get_if<model::ModelRequest>(&message);
    if (!request) return false;
    return std::any_of(request->parts.begin(), request->parts.end(), [](const model::ModelRequestPart& part) {
      const bool prompt_kind = std::holds_alternative<model::SystemPromptPart>(part) ||
                               std::holds_alternative<model::InstructionPart>(part) ||
                               std::holds_alternative<model::UserPromptPart>(part);
      return prompt_kind && has_context_block_origin(part, model::kContextEnvironment);
    });
  });
}

}  // namespace

model::ModelRequestPart context_block_part(std::string text, std::string_view type, std::string_view origin) {
  model::UserPromptPart prompt;
  prompt.content.emplace_back(model::TextContent{std::move(text)});
  prompt.metadata.emplace(std::string(kContextBlockTypeKey), std::string(type));
  prompt.metadata.emplace(std::string(model::kContextOriginKey), std::string(origin));
  return prompt;
}

void insert_context_into_latest_request(Messages& messages, model::ModelRequestPart part) {
  if (auto* request = latest_request_of(messages)) insert_at_standard_position(*request, std::move(part));
}

std::optional<std::string> render_agent_runtime_context(const context::AgentContext& context, bool reminders) {
  auto block = context::render_runtime_context(context, reminders);
  if (block.empty()) return std::nullopt;
  return block;
}

// ---- Runtime context ----

runtime::CapabilitySpec RuntimeContextCapability::spec() const {
  runtime::CapabilitySpec spec{std::string(kRuntimeContextCapabilityId)};
  spec.description = std::string(kRuntimeContextCapabilityDescription);
  return spec;
}

runtime::CapabilityTask<model::MessageHistory> RuntimeContextCapability::prepare_provider_messages_with_context(
    runtime::AgentRunState&, runtime::AgentContext& context, model::MessageHistory history) const {
  // Stale runtime blocks come out of every request: the history is edited in any case.
  Messages& messages = history.mutate();
  // Whoever wrote an earlier runtime block, it is stale by now.
  for (auto& message : messages) {
    if (auto* request = std::get_if<model::ModelRequest>(&message)) {
      remove_context_blocks(*request, model::kContextRuntime);
    }
  }
  auto* latest = latest_request_of(messages);
  if (!latest) co_return history;
  // A new user turn always carries the reminders; a tool-result turn only after a restore.
  const bool reminders = continues_tool_results(*latest) ? context.context_restored : true;
  auto block = render_(context, reminders);
  if (!block) co_return history;

  auto part = context_block_part(std::move(*block), kRuntimeContextBlockType, model::kContextRuntime);
  if (keeps_runtime_block_last(*latest)) {
    latest->parts.push_back(std::move(part));
  } else {
    insert_at_standard_position(*latest, std::move(part));
  }
  co_return history;
}

// ---- Environment context ----

runtime::CapabilitySpec EnvironmentContextCapability::spec() const {
  runtime::CapabilitySpec spec{std::string(kEnvironmentContextCapabilityId)};
  spec.description = std::string(kEnvironmentContextCapabilityDescription);
  spec.ordering.before.emplace_back(kRuntimeContextCapabilityId);
  return spec;
}

runtime::CapabilityTask<model::MessageHistory> EnvironmentContextCapability::prepare_model_messages_with_context(
    runtime::AgentRunState&, runtime::AgentContext& context, model::MessageHistory history) const {
  Messages& messages = history.mutate();
  auto* latest = latest_request_of(messages);
  if (latest) remove_context_blocks(*latest, model::kContextEnvironment);
  // Compaction or a handoff that rebuilt the history in this run asks for a fresh block.
  const bool restored = context.context_restored;
  if (latest && continues_tool_results(*latest) && !restored) co_return history;
  if (!restored && history_has_environment_block(messages)) co_return history;

  const auto handle = context.dependencies.get<EnvironmentHandle>();
  if (!handle || !handle->provider) co_return history;
  auto rendered = co_await handle->provider->render_environment_context();
  if (!rendered) co_return std::unexpected(runtime::CapabilityError::failed(std::string(rendered.error().display())));
  if (!*rendered || base::trim_white_space(**rendered).empty()) co_return history;

  insert_context_into_latest_request(
      messages, context_block_part(std::move(**rendered), kEnvironmentContextBlockType, model::kContextEnvironment));
  co_return history;
}

}  // namespace quorvantis::bundles
