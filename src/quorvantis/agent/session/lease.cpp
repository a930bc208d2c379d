#include "quorvantis/agent/session/lease.hpp"

namespace quorvantis::agent {

void SessionLeaseState::fill_active_control(AgentControlHandle control, std::uint64_t operation_id) {
  std::lock_guard lock(slot_mutex_);
  slot_ = ActiveControl{std::move(control), operation_id};
}

std::optional<AgentControlHandle> SessionLeaseState::active_control() const {
  std::lock_guard lock(slot_mutex_);
  if (!slot_) return std::nullopt;
  return slot_->control;
}

std::shared_ptr<SessionOperationLease> SessionOperationLease::acquire(std::shared_ptr<SessionLeaseState> state,
                                                                     bool with_active_control,
                                                                     std::uint64_t operation_id) {
  bool expected = false;
  if (!state->busy_.compare_exchange_strong(expected, true)) return nullptr;
  return std::shared_ptr<SessionOperationLease>(
      new SessionOperationLease(std::move(state), with_active_control, operation_id));
}

std::shared_ptr<SessionOperationLease> SessionOperationLease::acquire_for_stream(
    const std::shared_ptr<SessionLeaseState>& state) {
  const auto operation_id = state->next_operation_id();
  return acquire(state, true, operation_id);
}

void SessionOperationLease::release() {
  if (released_.exchange(true)) return;
  if (with_active_control_) {
    std::lock_guard lock(state_->slot_mutex_);
    // A later stream's control stays.
    if (state_->slot_ && state_->slot_->operation_id == operation_id_) state_->slot_.reset();
  }
  state_->busy_.store(false);
}

void SessionOperationLease::fill_active_control(AgentControlHandle control) const {
  state_->fill_active_control(std::move(control), operation_id_);
}

}  // namespace quorvantis::agent
