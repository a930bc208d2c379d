#pragma once
// Conversation state kept on the provider's side: chaining to an earlier response or attaching to
// a stored conversation, and which messages then still have to be sent.

#include <optional>
#include <string>
#include <vector>

#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/model_error.hpp"
#include "quorvantis/providers/openai_responses/replay_items.hpp"

namespace quorvantis::providers::openai_responses {

inline constexpr std::string_view kServerStateConflictError =
    "OpenAI Responses previous_response_id and conversation cannot both be set";

// At most one of the ids is set. The messages borrow the caller's history.
struct ServerSideState {
  std::optional<std::string> previous_response_id;
  std::optional<std::string> conversation_id;
  std::vector<const model::ModelMessage*> messages;
};

struct ConversationAndNewMessages {
  std::optional<std::string> conversation_id;
  std::vector<const model::ModelMessage*> messages;
};

namespace server_state {

// "auto" finds the id in the history; any other value is explicit.
std::expected<ServerSideState, model::ModelError> resolve_server_side_state(
    const std::vector<model::ModelMessage>& messages, const OpenAiReplayOptions& replay);

// The latest OpenAI response carrying a stored conversation (the wanted one, or any when none is
// wanted) of a matching run conversation, and the messages after it; else no id and every message.
ConversationAndNewMessages get_conversation_id_and_new_messages(const std::vector<model::ModelMessage>& messages,
                                                                const std::optional<std::string>& wanted_conversation,
                                                                const std::optional<std::string>& run_conversation);

}  // namespace server_state

}  // namespace quorvantis::providers::openai_responses
