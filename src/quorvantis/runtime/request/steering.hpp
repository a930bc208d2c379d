#pragma once
// Steering: messages a user sends on the agent's bus while a run goes on, folded into the next
// request as user prompts.

#include <optional>
#include <string>
#include <string_view>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/message_bus.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::runtime {

inline constexpr std::string_view kTopicKey = "quorvantis.topic";
inline constexpr std::string_view kSteeringTopic = "steering";
inline constexpr std::string_view kSteeringIdKey = "quorvantis.steering_id";
inline constexpr std::string_view kSteeringPromptName = "steering";
inline constexpr std::string_view kSteeringPreamble = "Steering update from the user:\n";

struct SteeringMessage {
  // The rendered message, trimmed; never empty.
  std::string text;
  std::string id;

  bool operator==(const SteeringMessage&) const = default;
};

// Whether the message's "quorvantis.topic" is the string "steering".
bool is_steering_message(const context::BusMessage& message);
// None for a message that is not steering or renders to blank text.
std::optional<SteeringMessage> steering_message(const context::BusMessage& message);
// The user prompt part the model sees for a steering message.
model::UserPromptPart steering_prompt_part(const SteeringMessage& message);

// The reminder a guard turn sends while steering messages wait.
extern const std::string_view kSteeringGuardMessage;

// Steering messages addressed to the context's agent wait on its bus (nothing is consumed).
bool has_pending_steering_messages(const context::AgentContext& context);
// The guard reminder while steering messages wait; none otherwise.
std::optional<std::string> pending_steering_guard_message(const context::AgentContext& context);

}  // namespace quorvantis::runtime
