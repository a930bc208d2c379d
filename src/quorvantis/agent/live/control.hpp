#pragma once
// Control of a live run: the control handle its holders interrupt it through, and the drain that
// moves queued steering and messages onto the run's message bus at three points of the run loop.
// Submissions never write the run's context themselves: the run owns it while it runs, so they
// wait in the pending-control queue until the drain capability takes them over.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

#include "quorvantis/agent/live/control_receipt.hpp"
#include "quorvantis/agent/live/run_state.hpp"
#include "quorvantis/agent/live/stream_error.hpp"
#include "quorvantis/runtime/capabilities/capability.hpp"

namespace quorvantis::agent {

inline constexpr std::string_view kInterruptReceiptId = "interrupt";
inline constexpr std::string_view kSteeringSubmittedEvent = "steering_submitted";
inline constexpr std::string_view kMessageSubmittedEvent = "message_submitted";
inline constexpr std::string_view kControlDrainCapabilityId = "quorvantis.agent.active_control.drain";

// Cheap to copy; every copy reaches the same run.
class AgentControlHandle {
 public:
  explicit AgentControlHandle(std::shared_ptr<LiveRunState> state) : state_(std::move(state)) {}

  // Never fails. Only the first interrupt records its reason and cancels the run; later ones answer
  // the same receipt and change nothing.
  AgentControlReceipt interrupt(std::optional<std::string> reason = std::nullopt) const;
  // Queues `message` for the run's next drain point; the receipt is not remembered. Refused once the
  // run was joined or its cancellation requested, or its receiver closed: checked again under the
  // queue lock, so nothing is queued after the run's last drain.
  asio::awaitable<std::expected<AgentControlReceipt, AgentControlError>> send_message(context::BusMessage message) const;
  // Sends `text` as a steering message with id `id` and remembers the receipt: a repeat with the
  // same text answers it again and sends nothing, another text is refused. A refused send records
  // nothing, so a retry sends. Without an id the steer takes the next steering id (steering_id.hpp).
  asio::awaitable<std::expected<AgentControlReceipt, AgentControlError>> steer(std::optional<std::string> id,
                                                                               std::string text) const;
  // The recorded reason, else the default one.
  std::string interrupt_reason() const;
  // Called once the run has been joined: no control input is taken from then on.
  void mark_finished() const { state_->finished.store(true); }

  bool cancel_requested() const { return state_->cancel_requested.load(); }
  const std::shared_ptr<LiveRunState>& state() const { return state_; }

 private:
  std::shared_ptr<LiveRunState> state_;
};

// `steering` when the message's "quorvantis.topic" is the string "steering", else `message`.
AgentControlKind control_kind_for_message(const context::BusMessage& message);

// Posts every queued message on the context's bus, front first, and announces each one the bus did
// not hold yet with a "steering_submitted" or "message_submitted" event.
void drain_pending_control_messages(std::deque<context::BusMessage>& queue, context::AgentContext& context);

// Carried by a live run's agent: drains the pending-control queue when the run prepares its input,
// before each model request and after output validation. After output validation with no steering
// left to take in, it marks the run finished; a submission checks that flag under the same lock,
// so none can slip in after the last drain.
class AgentControlDrainCapability final : public runtime::AgentCapability {
 public:
  bool hooks_checkpoints() const override { return false; }
  explicit AgentControlDrainCapability(std::shared_ptr<LiveRunState> state) : state_(std::move(state)) {}

  runtime::CapabilitySpec spec() const override { return runtime::CapabilitySpec(std::string(kControlDrainCapabilityId)); }
  runtime::CapabilityTask<runtime::AgentInput> prepare_run_input_with_context(runtime::AgentRunState& state,
                                                                              runtime::AgentContext& context,
                                                                              runtime::AgentInput input) const override;
  runtime::CapabilityTask<model::MessageHistory> prepare_model_messages_with_context(
      runtime::AgentRunState& state, runtime::AgentContext& context, model::MessageHistory messages) const override;
  runtime::CapabilityTask<void> after_output_validation_with_context(runtime::AgentRunState& state,
                                                                     runtime::AgentContext& context,
                                                                     const std::string& output) const override;

 private:
  std::shared_ptr<LiveRunState> state_;
};

}  // namespace quorvantis::agent
