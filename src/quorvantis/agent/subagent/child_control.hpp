#pragma once
// `BackgroundChildControlCapability`: how steering reaches a background child. At the start of the
// child's run, before each of its model requests and once its final output has been validated, the
// capability moves every message queued by the supervisor's `steer` onto the child's message bus,
// where the run's steering phase picks it up. Messages queued after the last of these points are
// never delivered.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"
#include "quorvantis/runtime/capabilities/capability.hpp"

namespace quorvantis::agent::subagent {

inline constexpr std::string_view kChildControlCapabilityId = "quorvantis.subagent.child_control";

class BackgroundChildControlCapability final : public runtime::AgentCapability {
 public:
  bool hooks_checkpoints() const override { return false; }
  explicit BackgroundChildControlCapability(std::shared_ptr<supervisor::SteeringQueue> steering_queue)
      : steering_queue_(std::move(steering_queue)) {}

  runtime::CapabilitySpec spec() const override;
  runtime::CapabilityTask<runtime::AgentInput> prepare_run_input_with_context(runtime::AgentRunState& state,
                                                                             runtime::AgentContext& context,
                                                                             runtime::AgentInput input) const override;
  runtime::CapabilityTask<model::MessageHistory> prepare_model_messages_with_context(
      runtime::AgentRunState& state, runtime::AgentContext& context, model::MessageHistory messages) const override;
  runtime::CapabilityTask<void> after_output_validation_with_context(runtime::AgentRunState& state,
                                                                    runtime::AgentContext& context,
                                                                    const std::string& output) const override;

  // Empties the queue onto the context's bus, in queue order. The queue stays locked for the whole
  // drain, so a concurrent `steer` lands wholly before or wholly after it; the supervisor's state
  // lock is never taken here.
  boost::asio::awaitable<void> drain(context::AgentContext& context) const;

 private:
  std::shared_ptr<supervisor::SteeringQueue> steering_queue_;
};

}  // namespace quorvantis::agent::subagent
