#pragma once
// The store's HITL resume claims: claimed, started (plain or under the admission lease), aborted
// and released.

#include <string>

#include "quorvantis/core/ids.hpp"
#include "quorvantis/session/claim.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/store/future.hpp"

namespace quorvantis::session {

// What aborting an admitted resume did: the claim was deleted and the continuation run failed, or
// the claim had started already (the effect may have begun), so nothing was left to abort.
enum class HitlResumeAbortOutcome { Aborted, AlreadyStarted };

class HitlClaimStore {
 public:
  virtual ~HitlClaimStore() = default;

  virtual StoreFuture<void> claim_hitl_resume(HitlResumeClaim claim) = 0;
  virtual StoreFuture<void> start_hitl_resume_effect(const RunAdmissionLease& lease, const core::RunId& run_id,
                                                     const std::string& claim_id);
  virtual StoreFuture<HitlResumeAbortOutcome> abort_admitted_hitl_resume(const RunAdmissionLease& lease,
                                                                         const core::RunId& run_id,
                                                                         const std::string& claim_id,
                                                                         const std::string& failure);
  virtual StoreFuture<void> mark_hitl_resume_started(const core::SessionId& session_id, const core::RunId& run_id,
                                                     const std::string& claim_id) = 0;
  virtual StoreFuture<void> release_hitl_resume_claim(const core::SessionId& session_id, const core::RunId& run_id,
                                                      const std::string& claim_id) = 0;
};

}  // namespace quorvantis::session
