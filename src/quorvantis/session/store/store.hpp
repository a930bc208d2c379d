#pragma once
// `SessionStore`: the one interface through which sessions, runs, checkpoints, stream records,
// approvals, deferred tools, evidence, publications, host events, admissions, control intents and
// background subagents are kept durable. Shared by reference and called from many tasks at once.
//
// It is the composition of one interface per role (the headers beside this one): code that needs
// one role takes that role, and a store derives from the roles it serves. A role's operations are
// pure virtual but for a few derived from others of the role, and the fenced forms of the evidence,
// checkpoint and HITL-claim roles, which a store of those roles may lack (one written in Python
// does) and then answers "unsupported". A store that lacks whole roles reaches a holder of the
// whole store as a `WholeStore` (whole_store.hpp), whose other roles answer "unsupported". Bodies
// live in store.cpp.

#include "quorvantis/session/store/approval_store.hpp"
#include "quorvantis/session/store/background_subagent_store.hpp"
#include "quorvantis/session/store/checkpoint_store.hpp"
#include "quorvantis/session/store/evidence_store.hpp"
#include "quorvantis/session/store/future.hpp"
#include "quorvantis/session/store/hitl_claim_store.hpp"
#include "quorvantis/session/store/host_event_store.hpp"
#include "quorvantis/session/store/managed_session_store.hpp"
#include "quorvantis/session/store/run_admission_store.hpp"
#include "quorvantis/session/store/run_control_store.hpp"
#include "quorvantis/session/store/run_record_store.hpp"
#include "quorvantis/session/store/session_record_store.hpp"
#include "quorvantis/session/store/stream_record_store.hpp"
#include "quorvantis/session/store/trace_store.hpp"

namespace quorvantis::session {

class SessionStore : public EvidenceStore,
                     public CheckpointStore,
                     public HitlClaimStore,
                     public HostEventStore,
                     public ManagedSessionStore,
                     public RunAdmissionStore,
                     public RunControlStore,
                     public BackgroundSubagentStore,
                     public SessionRecordStore,
                     public RunRecordStore,
                     public StreamRecordStore,
                     public ApprovalStore,
                     public TraceStore {
 public:
  ~SessionStore() override = default;
};

}  // namespace quorvantis::session
