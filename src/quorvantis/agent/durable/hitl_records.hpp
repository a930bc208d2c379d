#pragma once
// The approval and deferred-tool records of a run waiting for human input: derived from the
// waiting run when its evidence is written, and resolved against a host's answers when the run is
// continued. Pure: nothing here touches storage.

#include <expected>
#include <string_view>
#include <vector>

#include "quorvantis/agent/session/hitl.hpp"
#include "quorvantis/agent/session/hitl_error.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/session/approval.hpp"
#include "quorvantis/session/continuation.hpp"

namespace quorvantis::agent {
class AgentSession;
}  // namespace quorvantis::agent

namespace quorvantis::agent::durable {

struct HitlRecords {
  std::vector<session::ApprovalRecord> approvals;
  std::vector<session::DeferredToolRecord> deferred_tools;
};

// The records of the run state's pending approval returns and deferred returns, in order; returns
// that yield no record are passed over.
HitlRecords pending_hitl_records(std::string_view session_id, const context::AgentContext& context,
                                 const context::AgentRunState& state,
                                 const base::Clock& clock = *base::system_clock());
// For a run that failed without a result: every pending return of the context is offered to both
// kinds of record.
HitlRecords pending_hitl_records_from_context(std::string_view session_id, const context::AgentContext& context,
                                              std::string_view run_id,
                                              const base::Clock& clock = *base::system_clock());

// The snapshot's records with the host's answers applied; records without an answer are left out,
// records already decided come back unchanged. The answers are first brought to the waiting
// session's canonical ids, so an answer keyed by a provider's tool call id or under the run's
// approval prefix finds its record as validation accepted it; the canonicalisation's error (one
// call answered twice) is returned.
std::expected<HitlRecords, AgentHitlError> resolved_hitl_records(const AgentSession& waiting_session,
                                                                 const context::AgentRunState& waiting_state,
                                                                 const session::SessionResumeSnapshot& snapshot,
                                                                 const AgentHitlResults& results,
                                                                 const base::Clock& clock = *base::system_clock());

}  // namespace quorvantis::agent::durable
