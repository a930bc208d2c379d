// Messages and steering a live run's holder submits while the run executes. They wait in the
// pending-control queue; the run's drain capability posts them on its bus (control.cpp).

#include "quorvantis/agent/live/control.hpp"
#include "quorvantis/agent/live/steering_id.hpp"
#include "quorvantis/runtime/request/steering.hpp"

namespace quorvantis::agent {

namespace {

std::optional<AgentControlError> control_submission_refusal(const LiveRunState& state) {
  if (state.finished.load() || state.cancel_requested.load()) return AgentControlError::already_completed();
  if (state.receiver_closed.load()) return AgentControlError::receiver_closed();
  return std::nullopt;
}

asio::awaitable<std::expected<AgentControlReceipt, AgentControlError>> submit_message(std::shared_ptr<LiveRunState> state,
                                                                                     context::BusMessage message) {
  if (auto refusal = control_submission_refusal(*state)) co_return std::unexpected(std::move(*refusal));
  const AgentControlKind kind = control_kind_for_message(message);
  AgentControlReceipt receipt{message.id, std::nullopt, std::nullopt, AgentControlDeliveryState::pending_delivery,
                              kind};
  const auto ids = state->run_ids();
  if (ids.run_id) receipt.run_id = ids.run_id->str();
  if (ids.session_id) receipt.session_id = ids.session_id->str();
  auto queue = co_await state->pending_control.lock();
  // The run may have been joined or cancelled meanwhile; its last drain has then passed, and a
  // message queued now would never reach it.
  if (auto refusal = control_submission_refusal(*state)) co_return std::unexpected(std::move(*refusal));
  queue->push_back(std::move(message));
  co_return receipt;
}

asio::awaitable<std::expected<AgentControlReceipt, AgentControlError>> submit_steering(std::shared_ptr<LiveRunState> state,
                                                                                      std::string id,
                                                                                      std::string text) {
  auto serialised = co_await state->submission_lock.lock();
  if (auto stored = state->steering(id)) {
    if (stored->text != text) co_return std::unexpected(AgentControlError::steering_id_reused(std::move(id)));
    co_return std::move(stored->receipt);
  }
  auto message = context::BusMessage::text(text, "user");
  message.id = id;
  message.metadata.insert_or_assign(std::string(runtime::kTopicKey), std::string(runtime::kSteeringTopic));
  auto sent = co_await submit_message(state, std::move(message));
  if (!sent) co_return sent;
  sent->kind = AgentControlKind::steering;
  state->store_steering(*sent, std::move(text));
  co_return sent;
}

}  // namespace

// The submission holds the shared state, so the handle it was asked of need not outlive it.
asio::awaitable<std::expected<AgentControlReceipt, AgentControlError>> AgentControlHandle::send_message(
    context::BusMessage message) const {
  return submit_message(state_, std::move(message));
}

// The default id is taken at the call, so steers get theirs in the order they were asked for; the
// submission holds the shared state, so this handle need not outlive it.
asio::awaitable<std::expected<AgentControlReceipt, AgentControlError>> AgentControlHandle::steer(
    std::optional<std::string> id, std::string text) const {
  return submit_steering(state_, id ? std::move(*id) : next_steering_id(), std::move(text));
}

}  // namespace quorvantis::agent
