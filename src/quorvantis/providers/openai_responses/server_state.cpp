#include "quorvantis/providers/openai_responses/server_state.hpp"

#include <variant>

namespace quorvantis::providers::openai_responses::server_state {

namespace {

constexpr std::string_view kAuto = "auto";

const model::ModelResponse* openai_response(const model::ModelMessage& message) {
  const auto* response = std::get_if<model::ModelResponse>(&message);
  return response && response->provider && response->provider->name == "openai" ? response : nullptr;
}

std::optional<std::string> run_conversation_of(const model::ModelMessage& message) {
  return std::visit(
      [](const auto& m) -> std::optional<std::string> {
        if (m.conversation_id) return m.conversation_id->str();
        return std::nullopt;
      },
      message);
}

bool is_compacted(const model::ModelResponse& response) {
  if (base::json_flag(response.metadata, "compaction")) return true;
  for (const auto& part : response.parts) {
    if (std::holds_alternative<model::CompactionPart>(part)) return true;
    if (const auto* opaque = std::get_if<model::ProviderOpaquePart>(&part); opaque && opaque->item_type == "compaction") {
      return true;
    }
  }
  return false;
}

std::vector<const model::ModelMessage*> all_of(const std::vector<model::ModelMessage>& messages, std::size_t from = 0) {
  std::vector<const model::ModelMessage*> result;
  result.reserve(messages.size() - from);
  for (std::size_t i = from; i < messages.size(); ++i) result.push_back(&messages[i]);
  return result;
}

ServerSideState chained_state(const std::vector<model::ModelMessage>& messages, const std::string& wanted) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto* response = openai_response(messages[i]);
    if (response == nullptr) continue;
    if (is_compacted(*response)) return {std::nullopt, std::nullopt, all_of(messages)};
    if (response->provider->response_id && i + 1 < messages.size()) {
      return {response->provider->response_id, std::nullopt, all_of(messages, i + 1)};
    }
    break;
  }
  if (wanted == kAuto) return {std::nullopt, std::nullopt, all_of(messages)};
  return {wanted, std::nullopt, all_of(messages)};
}

}  // namespace

ConversationAndNewMessages get_conversation_id_and_new_messages(const std::vector<model::ModelMessage>& messages,
                                                                const std::optional<std::string>& wanted_conversation,
                                                                const std::optional<std::string>& run_conversation) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto* response = openai_response(messages[i]);
    if (response == nullptr) continue;
    const auto own = run_conversation_of(messages[i]);
    if (own && run_conversation && *own != *run_conversation) continue;
    const auto stored = response->metadata.find("conversation_id");
    if (stored == response->metadata.end() || !stored->second.is_string()) continue;
    const auto& id = stored->second.get_ref<const std::string&>();
    if (wanted_conversation && id != *wanted_conversation) continue;
    return {id, all_of(messages, i + 1)};
  }
  return {std::nullopt, all_of(messages)};
}

std::expected<ServerSideState, model::ModelError> resolve_server_side_state(
    const std::vector<model::ModelMessage>& messages, const OpenAiReplayOptions& replay) {
  const auto& previous = replay.previous_response_id;
  const auto& conversation = replay.conversation_id;
  if (previous && conversation) {
    return std::unexpected(model::ModelError::message_mapping(std::string(kServerStateConflictError)));
  }
  if (conversation) {
    if (*conversation == kAuto) {
      const auto run = messages.empty() ? std::nullopt : run_conversation_of(messages.back());
      auto found = get_conversation_id_and_new_messages(messages, std::nullopt, run);
      return ServerSideState{std::nullopt, std::move(found.conversation_id), std::move(found.messages)};
    }
    auto found = get_conversation_id_and_new_messages(messages, conversation, std::nullopt);
    if (!found.conversation_id) return ServerSideState{std::nullopt, conversation, all_of(messages)};
    return ServerSideState{std::nullopt, std::move(found.conversation_id), std::move(found.messages)};
  }
  if (previous) return chained_state(messages, *previous);
  return ServerSideState{std::nullopt, std::nullopt, all_of(messages)};
}

}  // namespace quorvantis::providers::openai_responses::server_state
