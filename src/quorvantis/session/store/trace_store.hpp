#pragma once
// The store's read-side views of a run: the resume snapshot, the continuation prepared from it, and
// the compact traces of a run and of a session.

#include "quorvantis/core/ids.hpp"
#include "quorvantis/session/continuation.hpp"
#include "quorvantis/session/store/future.hpp"
#include "quorvantis/session/store/trace.hpp"

namespace quorvantis::session {

class TraceStore {
 public:
  virtual ~TraceStore() = default;

  virtual StoreFuture<SessionResumeSnapshot> resume_snapshot(const core::SessionId& session_id,
                                                             const core::RunId& run_id) = 0;
  // The snapshot prepared as a waiting-HITL or an ordinary continuation; a preparation error is a
  // record conflict carrying its text.
  virtual StoreFuture<PreparedContinuation> prepare_continuation(const core::SessionId& session_id,
                                                                 const core::RunId& run_id, bool waiting_hitl);
  virtual StoreFuture<CompactRunTrace> compact_run_trace(const core::SessionId& session_id,
                                                         const core::RunId& run_id) = 0;
  virtual StoreFuture<CompactSessionTrace> compact_session_trace(const core::SessionId& session_id) = 0;
};

}  // namespace quorvantis::session
