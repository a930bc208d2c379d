#include "quorvantis/agent/live/run_state.hpp"

namespace quorvantis::agent {

LiveRunState::RunIds LiveRunState::run_ids() const {
  std::lock_guard lock(run_ids_mutex_);
  return run_ids_;
}

void LiveRunState::note_run_ids(const context::AgentContext& context) {
  std::lock_guard lock(run_ids_mutex_);
  if (run_ids_.run_id != context.run_id) run_ids_.run_id = context.run_id;
  if (run_ids_.session_id != context.session_id) run_ids_.session_id = context.session_id;
}

std::optional<std::string> LiveRunState::interrupt_reason() const {
  std::lock_guard lock(interrupt_reason_mutex_);
  return interrupt_reason_;
}

void LiveRunState::set_interrupt_reason(std::string reason) {
  std::lock_guard lock(interrupt_reason_mutex_);
  interrupt_reason_ = std::move(reason);
}

std::optional<AgentStreamCurrentError> LiveRunState::current_error() const {
  std::lock_guard lock(current_error_mutex_);
  return current_error_;
}

void LiveRunState::set_current_error(AgentStreamCurrentError error) {
  std::lock_guard lock(current_error_mutex_);
  current_error_ = std::move(error);
}

std::vector<stream::AgentStreamRecord> LiveRunState::emitted_records() const {
  std::lock_guard lock(emitted_records_mutex_);
  return emitted_records_;
}

void LiveRunState::append_emitted_record(stream::AgentStreamRecord record) {
  std::lock_guard lock(emitted_records_mutex_);
  emitted_records_.push_back(std::move(record));
}

std::optional<LiveRunState::SteeringEntry> LiveRunState::steering(const std::string& id) const {
  std::lock_guard lock(receipts_mutex_);
  auto found = receipts_.find(id);
  if (found == receipts_.end()) return std::nullopt;
  return found->second;
}

std::optional<AgentControlReceipt> LiveRunState::receipt(const std::string& id) const {
  auto entry = steering(id);
  if (!entry) return std::nullopt;
  return std::move(entry->receipt);
}

void LiveRunState::store_steering(AgentControlReceipt receipt, std::string text) {
  std::lock_guard lock(receipts_mutex_);
  auto id = receipt.id;
  receipts_.insert_or_assign(std::move(id), SteeringEntry{std::move(receipt), std::move(text)});
}

std::pair<AgentControlReceipt, bool> LiveRunState::claim_interrupt_receipt(AgentControlReceipt fresh) {
  std::lock_guard lock(receipts_mutex_);
  if (interrupt_receipt_) return {*interrupt_receipt_, false};
  interrupt_receipt_ = fresh;
  return {std::move(fresh), true};
}

}  // namespace quorvantis::agent
