#include "quorvantis/filters/compact_request.hpp"

#include "quorvantis/filters/message.hpp"

namespace quorvantis::filters::compact::request {

messages::Messages build_compact_summary_request(std::span<const model::ModelMessage> history,
                                                 messages::TagNames context_tags) {
  messages::Messages result;
  result.reserve(history.size() + 1);
  for (auto& message : messages::compact_safe_messages(history)) {
    if (auto trimmed = messages::trim_message_for_compact(std::move(message), context_tags)) {
      result.push_back(std::move(*trimmed));
    }
  }
  model::ModelRequest ask;
  ask.parts.emplace_back(model::SystemPromptPart{.text = std::string(kCompactSystemPrompt)});
  ask.parts.push_back(message::text_user_part(std::string(kCompactUserText)));
  result.emplace_back(std::move(ask));
  return result;
}

}  // namespace quorvantis::filters::compact::request
