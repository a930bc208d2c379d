#include "quorvantis/runtime/request/request_phase.hpp"

#include "quorvantis/base/record.hpp"
#include "quorvantis/runtime/request/request_parts.hpp"
#include "quorvantis/runtime/request/session_binding.hpp"
#include "quorvantis/runtime/request/steering.hpp"
#include "quorvantis/runtime/vocabulary/tool_returns.hpp"

namespace quorvantis::runtime {

namespace {

constexpr std::string_view kAgentInstructionOrigin = "agent_instruction";
constexpr std::string_view kDynamicInstructionOrigin = "dynamic_instruction";
constexpr std::string_view kKindKey = "quorvantis.kind";
constexpr std::string_view kSteeringGuardKind = "steering_guard";
constexpr std::string_view kOriginalRequestContentKey = "quorvantis_original_request_content";
constexpr std::string_view kOriginalRequestKey = "quorvantis_original_request";
constexpr std::string_view kPreviousResponseKey = "quorvantis_previous_assistant_response_reference";
constexpr std::string_view kUserSteeringKey = "quorvantis_user_steering";

model::InstructionPart instruction_part(std::string text, bool dynamic) {
  model::InstructionPart part;
  part.text = std::move(text);
  part.metadata.emplace(std::string(model::kInstructionDynamicKey), dynamic);
  part.metadata.emplace(std::string(model::kInstructionOriginKey),
                        std::string(dynamic ? kDynamicInstructionOrigin : kAgentInstructionOrigin));
  return part;
}

void splice_at_insert_index(model::ModelRequest& request, std::vector<model::ModelRequestPart> parts) {
  if (parts.empty()) return;
  const auto at = request_instruction_insert_index(request.parts);
  request.parts.mutate().insert(request.parts.mutate().begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(parts.begin()),
                       std::make_move_iterator(parts.end()));
}

std::vector<model::ModelRequestPart> static_parts(const Agent& agent) {
  std::vector<model::ModelRequestPart> parts;
  parts.reserve(agent.instructions.size());
  for (const auto& text : agent.instructions) parts.push_back(static_agent_instruction_part(text));
  return parts;
}

bool request_holds_text(const model::ModelRequest& request, const std::string& text) {
  if (request.instructions && *request.instructions == text) return true;
  for (const auto& part : request.parts) {
    if (const auto* system = std::get_if<model::SystemPromptPart>(&part); system && system->text == text) return true;
    if (const auto* instruction = std::get_if<model::InstructionPart>(&part); instruction && instruction->text == text) {
      return true;
    }
  }
  return false;
}

template <class Message>
void fill(Message& message, const core::RunId& run_id, const core::ConversationId& conversation_id,
          const base::Clock& clock) {
  if (!message.run_id) message.run_id = run_id;
  if (!message.conversation_id) message.conversation_id = conversation_id;
  if (!message.timestamp) message.timestamp = clock.now();
}

}  // namespace

model::ModelRequestPart static_agent_instruction_part(std::string text) {
  return instruction_part(std::move(text), false);
}

model::ModelRequest prepare_request(const Agent& agent, const context::AgentRunState& state, const TurnInput& input,
                                    const base::Clock& clock) {
  model::ModelRequest request;
  if (!state.pending_tool_returns.empty()) {
    for (const auto& result : state.pending_tool_returns) {
      request.parts.emplace_back(result);
      if (auto media = tool_return_media_prompt(result)) request.parts.emplace_back(std::move(*media));
    }
  } else if (!input.user_prompt) {
    if (input.prompt == kSteeringGuardMessage) {
      auto guard = instruction_part(std::string(input.prompt), true);
      guard.metadata.emplace(std::string(kKindKey), std::string(kSteeringGuardKind));
      request.parts.emplace_back(std::move(guard));
    } else {
      request.parts.emplace_back(model::RetryPromptPart{std::string(input.prompt)});
    }
  } else {
    model::UserPromptPart prompt;
    if (input.content.empty()) {
      prompt.content.emplace_back(model::TextContent{std::string(input.prompt)});
    } else {
      prompt.content.assign(input.content.begin(), input.content.end());
    }
    request.parts.emplace_back(std::move(prompt));
  }
  request.run_id = input.run_id;
  request.conversation_id = input.conversation_id;
  request.timestamp = clock.now();
  splice_at_insert_index(request, static_parts(agent));
  return request;
}

AgentTask<PreparedTurnRequest> prepare_request_phase(const Agent& agent, const CapabilityOrder& order,
                                                     context::AgentRunState& state,
                                                     context::AgentContext& context, TurnInput input) {
  std::vector<model::ModelRequestPart> dynamic_parts;
  dynamic_parts.reserve(agent.dynamic_instructions.size());
  for (const auto& instruction : agent.dynamic_instructions) {
    auto text = co_await instruction->instruction(state);
    if (!text) co_return std::unexpected(AgentError::dynamic_instruction(std::move(text.error())));
    dynamic_parts.push_back(instruction_part(std::move(*text), true));
  }

  PreparedTurnRequest turn;
  turn.request = prepare_request(agent, state, input, *context.clock());
  splice_at_insert_index(turn.request, std::move(dynamic_parts));
  turn.settings = effective_settings(agent, context);

  if (!order.capabilities) co_return std::unexpected(order.capabilities.error());
  for (const auto& capability : *order.capabilities) {
    auto result = co_await capability->before_model_request_with_context(state, context, turn.request, turn.settings);
    if (result) continue;
    if (result.error().kind() == CapabilityError::Kind::skip_model_request) {
      turn.skipped_response = std::move(result.error()).take_response();
      break;
    }
    co_return std::unexpected(Agent::capability_error(std::move(result.error())));
  }
  co_return turn;
}

void inject_missing_static_instructions(const Agent& agent, const core::RunId& run_id,
                                        const core::ConversationId& conversation_id, model::MessageHistory& messages,
                                        const base::Clock& clock) {
  if (agent.instructions.empty()) return;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto* request = std::get_if<model::ModelRequest>(&messages[i]);
    if (!request) continue;
    std::vector<model::ModelRequestPart> missing;
    for (const auto& text : agent.instructions) {
      if (!request_holds_text(*request, text)) missing.push_back(static_agent_instruction_part(text));
    }
    // The shared history is copied only when the request lacks something.
    if (!missing.empty()) splice_at_insert_index(std::get<model::ModelRequest>(messages.mutate()[i]), std::move(missing));
    return;
  }
  model::ModelRequest request;
  request.parts = static_parts(agent);
  request.run_id = run_id;
  request.conversation_id = conversation_id;
  request.timestamp = clock.now();
  messages.emplace_back(std::move(request));
}

AgentResult<void> validate_model_request_messages(std::span<const model::ModelMessage> messages) {
  if (messages.empty()) return std::unexpected(AgentError::capability("prepared model history cannot be empty"));
  if (!std::holds_alternative<model::ModelRequest>(messages.back())) {
    return std::unexpected(AgentError::capability("prepared model history must end with a model request"));
  }
  return {};
}

bool message_metadata_missing(const model::ModelMessage& message) {
  return std::visit([](const auto& m) { return !m.run_id || !m.conversation_id || !m.timestamp; }, message);
}

void fill_message_metadata(model::ModelMessage& message, const core::RunId& run_id,
                           const core::ConversationId& conversation_id, const base::Clock& clock) {
  std::visit([&](auto& m) { fill(m, run_id, conversation_id, clock); }, message);
}

void capture_effective_user_prompt_for_compact_restore(context::AgentContext& context,
                                                       const model::ModelRequest& request) {
  for (std::size_t i = request_instruction_end_index(request.parts); i < request.parts.size(); ++i) {
    const auto* prompt = std::get_if<model::UserPromptPart>(&request.parts[i]);
    if (!prompt || prompt->content.empty() ||
        prompt->metadata.contains(std::string(model::kContextOriginKey))) {
      continue;
    }
    // The run's start wrote the prompt already; it is written again only when a capability changed it.
    if (!context.user_prompts || *context.user_prompts != prompt->content) context.user_prompts = prompt->content;
    return;
  }
}

void sync_compact_context_metadata(const context::AgentContext& context, context::AgentRunState& state,
                                   CompactPromptMemo* memo) {
  if (context.user_prompts && !context.user_prompts->empty()) {
    const auto& prompts = *context.user_prompts;
    const auto entry = state.metadata.find(kOriginalRequestContentKey);
    // Empty prompts are never synced: an empty memo matches nothing.
    const bool unchanged = memo && memo->prompts == prompts && entry != state.metadata.end() &&
                           entry->second == memo->content;
    if (!unchanged) {
      if (auto content = base::try_to_json(prompts)) {
        if (memo) {
          memo->prompts = prompts;
          memo->content = *content;
        }
        state.metadata.insert_or_assign(std::string(kOriginalRequestContentKey), std::move(*content));
      } else if (memo) {
        memo->prompts.clear();
      }
    }
    // The text follows the prompts: unchanged prompts whose text is still in place write nothing.
    const auto text_entry = state.metadata.find(kOriginalRequestKey);
    const bool text_in_place = unchanged && memo->text && text_entry != state.metadata.end() &&
                               text_entry->second.is_string() &&
                               text_entry->second.get_ref<const std::string&>() == *memo->text;
    if (!text_in_place) {
      auto text = user_prompt_text(context.user_prompts->get());
      if (memo) memo->text = text;
      if (text) state.metadata.insert_or_assign(std::string(kOriginalRequestKey), std::move(*text));
    }
  }
  if (context.previous_assistant_response_reference) {
    state.metadata.insert_or_assign(std::string(kPreviousResponseKey), *context.previous_assistant_response_reference);
  }
  if (!context.steering_messages.empty()) {
    state.metadata.insert_or_assign(std::string(kUserSteeringKey), context.steering_messages);
  }
}

}  // namespace quorvantis::runtime
