#include "quorvantis/runtime/request/steering.hpp"

#include "quorvantis/base/utf8.hpp"

namespace quorvantis::runtime {

namespace {

std::string steering_id(const context::BusMessage& message) {
  if (!message.content.is_object()) return message.id;
  const auto& content = message.content;
  if (auto id = content.find("id"); id != content.end()) {
    return id->is_string() ? id->get<std::string>() : message.id;
  }
  if (auto id = content.find("message_id"); id != content.end() && id->is_string()) return id->get<std::string>();
  return message.id;
}

}  // namespace

bool is_steering_message(const context::BusMessage& message) {
  auto topic = message.metadata.find(kTopicKey);
  return topic != message.metadata.end() && topic->second.is_string() &&
         topic->second.get_ref<const std::string&>() == kSteeringTopic;
}

std::optional<SteeringMessage> steering_message(const context::BusMessage& message) {
  if (!is_steering_message(message)) return std::nullopt;
  const auto rendered = message.render_text();
  const auto text = base::trim_white_space(rendered);
  if (text.empty()) return std::nullopt;
  return SteeringMessage{std::string(text), steering_id(message)};
}

model::UserPromptPart steering_prompt_part(const SteeringMessage& message) {
  model::UserPromptPart part;
  part.content.emplace_back(model::TextContent{std::string(kSteeringPreamble) + message.text});
  part.name = std::string(kSteeringPromptName);
  part.metadata.emplace(std::string(kTopicKey), std::string(kSteeringTopic));
  part.metadata.emplace(std::string(kSteeringIdKey), message.id);
  return part;
}

}  // namespace quorvantis::runtime
