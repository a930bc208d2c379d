#include "quorvantis/agent/live/control.hpp"

#include <algorithm>

#include "quorvantis/base/record_codec.hpp"
#include "quorvantis/runtime/request/steering.hpp"

QUORVANTIS_DEFINE_RECORD(quorvantis::agent::AgentControlReceiptSnapshot);

namespace quorvantis::agent {

AgentControlReceiptSnapshot AgentControlReceipt::snapshot() const {
  return AgentControlReceiptSnapshot{id, kind, delivery_state == AgentControlDeliveryState::pending_delivery,
                                     delivery_state, run_id, session_id};
}

AgentControlReceipt AgentControlHandle::interrupt(std::optional<std::string> reason) const {
  AgentControlReceipt fresh{std::string(kInterruptReceiptId), std::nullopt, std::nullopt,
                            AgentControlDeliveryState::applied, AgentControlKind::interrupt};
  auto [receipt, first] = state_->claim_interrupt_receipt(std::move(fresh));
  if (!first) return receipt;
  state_->set_interrupt_reason(reason ? std::move(*reason) : std::string(kDefaultInterruptReason));
  state_->cancel_requested.store(true);
  state_->cancellation.cancel();
  return receipt;
}

std::string AgentControlHandle::interrupt_reason() const {
  return state_->interrupt_reason().value_or(std::string(kDefaultInterruptReason));
}

AgentControlKind control_kind_for_message(const context::BusMessage& message) {
  return runtime::is_steering_message(message) ? AgentControlKind::steering : AgentControlKind::message;
}

namespace {

bool bus_holds_message(const context::MessageBus& bus, const std::string& id) {
  return bus.message_ids.contains(id) &&
         std::ranges::any_of(bus.messages, [&](const context::BusMessage& held) { return held.id == id; });
}

base::Json control_message_topic(const context::BusMessage& message) {
  auto topic = message.metadata.find(runtime::kTopicKey);
  if (topic == message.metadata.end() || !topic->second.is_string()) return nullptr;
  return topic->second;
}

}  // namespace

void drain_pending_control_messages(std::deque<context::BusMessage>& queue, context::AgentContext& context) {
  while (!queue.empty()) {
    context::BusMessage message = std::move(queue.front());
    queue.pop_front();
    const bool already_held = bus_holds_message(context.message_bus, message.id);
    base::Json topic = control_message_topic(message);
    std::string message_id = message.id;
    const auto posted = context.send_message(std::move(message));
    if (already_held) continue;
    const bool steering = topic.is_string() && topic.get_ref<const std::string&>() == runtime::kSteeringTopic;
    context.publish_event(core::AgentEvent(
        std::string(steering ? kSteeringSubmittedEvent : kMessageSubmittedEvent),
        base::Json{{"id", posted.id}, {"topic", std::move(topic)}, {"message_id", std::move(message_id)}}));
  }
}

runtime::CapabilityTask<runtime::AgentInput> AgentControlDrainCapability::prepare_run_input_with_context(
    runtime::AgentRunState&, runtime::AgentContext& context, runtime::AgentInput input) const {
  auto queue = co_await state_->pending_control.lock();
  drain_pending_control_messages(*queue, context);
  co_return input;
}

runtime::CapabilityTask<model::MessageHistory> AgentControlDrainCapability::prepare_model_messages_with_context(
    runtime::AgentRunState&, runtime::AgentContext& context, model::MessageHistory messages) const {
  auto queue = co_await state_->pending_control.lock();
  drain_pending_control_messages(*queue, context);
  co_return messages;
}

runtime::CapabilityTask<void> AgentControlDrainCapability::after_output_validation_with_context(
    runtime::AgentRunState&, runtime::AgentContext& context, const std::string&) const {
  auto queue = co_await state_->pending_control.lock();
  drain_pending_control_messages(*queue, context);
  if (!runtime::has_pending_steering_messages(context)) state_->finished.store(true);
  co_return runtime::CapabilityResult<void>{};
}

}  // namespace quorvantis::agent
