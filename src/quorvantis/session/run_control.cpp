#include "quorvantis/session/run_control.hpp"
#include "quorvantis/base/record_codec.hpp"

#include <utility>

namespace quorvantis::session {

namespace {

bool allowed(DurableRunControlStatus from, DurableRunControlStatus to) {
  using S = DurableRunControlStatus;
  switch (from) {
    case S::pending: return to == S::delivered || to == S::reconciled;
    case S::delivered: return to == S::consumed || to == S::reconciled;
    case S::consumed: return to == S::reconciled;
    case S::reconciled: break;
  }
  return false;
}

}  // namespace

bool DurableRunControlIntent::matches_admission(const AdmitRunControl& command) const {
  const auto& lease = command.lease;
  return target.namespace_id == lease.target.namespace_id && target.session_id == lease.target.session_id &&
         target.run_id == lease.target.run_id && authority_binding == command.authority_binding &&
         admission_id == lease.admission_id && host_instance_id == lease.host_instance_id &&
         fencing_generation == lease.fencing_generation && operation_id == command.operation_id &&
         receipt.receipt_id == command.receipt_id && idempotency_key == command.idempotency_key &&
         command_fingerprint == command.command_fingerprint && effect == command.effect;
}

std::expected<void, std::string_view> DurableRunControlIntent::advance(DurableRunControlStatus next,
                                                                       base::Timestamp at) {
  if (next == status) return {};
  if (!allowed(status, next)) return std::unexpected(kInvalidControlTransition);
  status = next;
  receipt.state = std::string(base::enum_name(next));
  switch (next) {
    case DurableRunControlStatus::delivered: delivered_at = at; break;
    case DurableRunControlStatus::consumed:
      consumed_at = at;
      if (!delivered_at) delivered_at = at;
      break;
    case DurableRunControlStatus::reconciled: reconciled_at = at; break;
    case DurableRunControlStatus::pending: break;
  }
  return {};
}

DurableRunControlIntent AdmitRunControl::into_intent() && {
  DurableControlReceipt receipt{
      .receipt_id = std::move(receipt_id),
      .target = lease.target,
      .operation_id = operation_id,
      .operation = std::holds_alternative<SteerEffect>(effect) ? "steer" : "interrupt",
      .idempotency_key = std::move(idempotency_key),
      .command_fingerprint = std::move(command_fingerprint),
      .fencing_generation = lease.fencing_generation,
      .state = std::string(base::enum_name(DurableRunControlStatus::pending)),
      .created_at = created_at,
  };
  return DurableRunControlIntent{
      .operation_id = std::move(operation_id),
      .target = std::move(lease.target),
      .authority_binding = std::move(authority_binding),
      .admission_id = std::move(lease.admission_id),
      .host_instance_id = std::move(lease.host_instance_id),
      .fencing_generation = lease.fencing_generation,
      .idempotency_key = receipt.idempotency_key,
      .command_fingerprint = receipt.command_fingerprint,
      .receipt = std::move(receipt),
      .effect = std::move(effect),
      .status = DurableRunControlStatus::pending,
      .created_at = created_at,
  };
}

}  // namespace quorvantis::session

QUORVANTIS_DEFINE_RECORD(quorvantis::session::ManagedRunTarget);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::ManagedSessionTarget);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::RunAdmissionLease);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::RunAdmissionReceipt);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::SessionDeletionFence);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::DurableRunControlEffect);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::DurableControlReceipt);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::DurableRunControlIntent);
