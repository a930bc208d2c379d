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

const std::string_view kSteeringGuardMessage =
    "<system-reminder>There are pending steering messages. Continue and incorporate them before "
    "finalizing.</system-reminder>";

bool has_pending_steering_messages(const context::AgentContext& context) {
  for (const auto& message : context.message_bus.peek(context.agent_id.str())) {
    if (is_steering_message(message)) return true;
  }
  return false;
}

std::optional<std::string> pending_steering_guard_message(const context::AgentContext& context) {
  if (!has_pending_steering_messages(context)) return std::nullopt;
  return std::string(kSteeringGuardMessage);
}

}  // namespace quorvantis::runtime
