#pragma once
// What became of the continuation run an old delivery claim named: the verdict that decides
// whether an expired claim may be taken over, counts as delivered, or was released by a run that
// ended without consuming the result.

#include <string>

#include "quorvantis/base/time.hpp"
#include "quorvantis/session/background.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"

namespace quorvantis::storage::background {

class BackgroundClaimConsumerState {
 public:
  enum class Kind {
    // No run named, no such run, or an unfinished run that does not hold the session's live lease.
    NoLiveConsumer,
    // Unfinished and holding the session's unexpired admission lease.
    LiveAdmitted,
    Completed,
    // Failed or cancelled.
    Terminated,
  };

  static BackgroundClaimConsumerState no_live_consumer() { return {Kind::NoLiveConsumer, {}}; }
  static BackgroundClaimConsumerState live_admitted() { return {Kind::LiveAdmitted, {}}; }
  static BackgroundClaimConsumerState completed(std::string run_id) { return {Kind::Completed, std::move(run_id)}; }
  static BackgroundClaimConsumerState terminated(std::string run_id) { return {Kind::Terminated, std::move(run_id)}; }

  Kind kind() const { return kind_; }
  // The run of a completed or terminated verdict; empty otherwise.
  const std::string& run_id() const { return run_id_; }

  bool operator==(const BackgroundClaimConsumerState&) const = default;

 private:
  BackgroundClaimConsumerState(Kind kind, std::string run_id) : kind_(kind), run_id_(std::move(run_id)) {}
  Kind kind_;
  std::string run_id_;
};

// The verdict on `claim.continuation_run_id`, a run of the attempt's parent session, at `now`.
session::StoreResult<BackgroundClaimConsumerState> background_claim_consumer_state(
    sqlite::Connection& connection, const session::BackgroundSubagentRecord& record,
    const session::DurableBackgroundSubagentDeliveryClaim& claim, base::Timestamp now);

// Settles the expired claim `record` holds as `verdict` calls for, at `now`: delivered under that
// claim by a completed run, released with the run noted as suppressor by a failed or cancelled
// one, released plainly when nobody consumes it. A live admitted run keeps its claim: false, and
// the record is untouched.
bool settle_expired_claim(session::BackgroundSubagentRecord& record, const BackgroundClaimConsumerState& verdict,
                          base::Timestamp now);

}  // namespace quorvantis::storage::background
