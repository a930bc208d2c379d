#include "quorvantis/agent/subagent/child_control.hpp"

namespace quorvantis::agent::subagent {

runtime::CapabilitySpec BackgroundChildControlCapability::spec() const {
  return runtime::CapabilitySpec(std::string(kChildControlCapabilityId));
}

boost::asio::awaitable<void> BackgroundChildControlCapability::drain(context::AgentContext& context) const {
  auto queue = co_await steering_queue_->lock();
  while (!queue->empty()) {
    // The bus keeps a message whose id it already holds only once.
    context.send_message(std::move(queue->front()));
    queue->pop_front();
  }
}

runtime::CapabilityTask<runtime::AgentInput> BackgroundChildControlCapability::prepare_run_input_with_context(
    runtime::AgentRunState&, runtime::AgentContext& context, runtime::AgentInput input) const {
  co_await drain(context);
  co_return input;
}

runtime::CapabilityTask<model::MessageHistory> BackgroundChildControlCapability::prepare_model_messages_with_context(
    runtime::AgentRunState&, runtime::AgentContext& context, model::MessageHistory messages) const {
  co_await drain(context);
  co_return messages;
}

runtime::CapabilityTask<void> BackgroundChildControlCapability::after_output_validation_with_context(
    runtime::AgentRunState&, runtime::AgentContext& context, const std::string&) const {
  co_await drain(context);
  co_return runtime::CapabilityResult<void>{};
}

}  // namespace quorvantis::agent::subagent
