#pragma once
// The request of a model turn: its parts (tool returns with their media, a retry or steering-guard
// prompt, or the user's prompt), the agent's static and dynamic instructions, the effective
// settings, and the before-model-request hooks, any of which may answer the turn itself. Also the
// helpers that keep the history well formed and remember what compaction must restore.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/runtime/definition/agent.hpp"

namespace quorvantis::runtime {

struct PreparedTurnRequest {
  model::ModelRequest request;
  std::optional<model::ModelSettings> settings;
  // Set when a capability answered the turn; no model is called then.
  std::optional<model::ModelResponse> skipped_response;
};

struct TurnInput {
  std::string_view prompt;
  std::span<const model::ContentPart> content;
  bool user_prompt = false;
  const core::RunId& run_id;
  const core::ConversationId& conversation_id;
};

AgentTask<PreparedTurnRequest> prepare_request_phase(const Agent& agent, const CapabilityOrder& order,
                                                     context::AgentRunState& state,
                                                     context::AgentContext& context, TurnInput input);

// The turn's request with the static instructions in place (no dynamic ones).
model::ModelRequest prepare_request(const Agent& agent, const context::AgentRunState& state, const TurnInput& input,
                                    const base::Clock& clock);

model::ModelRequestPart static_agent_instruction_part(std::string text);

// Puts the static instructions the newest request lacks (compared exactly) back into it; without
// any request, appends one made of them.
void inject_missing_static_instructions(const Agent& agent, const core::RunId& run_id,
                                        const core::ConversationId& conversation_id, model::MessageHistory& messages,
                                        const base::Clock& clock);

AgentResult<void> validate_model_request_messages(std::span<const model::ModelMessage> messages);

// Whether the message lacks its run id, conversation id or timestamp.
bool message_metadata_missing(const model::ModelMessage& message);
// Fills a missing run id, conversation id and timestamp.
void fill_message_metadata(model::ModelMessage& message, const core::RunId& run_id,
                           const core::ConversationId& conversation_id, const base::Clock& clock);

// Keeps the content of the request's first real user prompt in the context.
void capture_effective_user_prompt_for_compact_restore(context::AgentContext& context,
                                                       const model::ModelRequest& request);
// Mirrors the context's original request, previous answer and steering texts into the run state's
// metadata.
// What a sync last wrote for the user's prompt: a run syncs at every step, and an unchanged prompt
// whose entry is still in place is not converted to JSON again.
struct CompactPromptMemo {
  base::SharedList<model::ContentPart> prompts;
  base::Json content;
  // The prompts' text as last written; none when they have no text or nothing was written yet.
  std::optional<std::string> text;
};
void sync_compact_context_metadata(const context::AgentContext& context, context::AgentRunState& state,
                                   CompactPromptMemo* memo = nullptr);

}  // namespace quorvantis::runtime
