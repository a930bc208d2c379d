#pragma once
// `SessionStore`: the one interface through which sessions, runs, checkpoints, stream records,
// approvals, deferred tools, evidence, publications, host events, admissions, control intents and
// background subagents are kept durable. Shared by reference and called from many tasks at once.
//
// It is the composition of one interface per role (the headers beside this one), so code that needs
// one role can name it, and a store states by what it overrides which roles it serves. Operations
// that are not pure virtual have a default body: most answer "unsupported"; a few are derived from
// other operations of their role. Bodies live in store.cpp.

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
