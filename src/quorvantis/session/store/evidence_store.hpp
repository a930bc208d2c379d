#pragma once
// The store's run evidence: one commit of a run's records (plain or under the run's admission lease),
// the replay events written under the lease, and the stream publications the commits leave pending.

#include <string>
#include <vector>

#include "quorvantis/core/ids.hpp"
#include "quorvantis/session/evidence.hpp"
#include "quorvantis/session/publication.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/run_record.hpp"
#include "quorvantis/session/store/future.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::session {

class EvidenceStore {
 public:
  virtual ~EvidenceStore() = default;

  virtual StoreFuture<RunRecord> commit_run_evidence(RunEvidenceCommit commit) = 0;
  virtual StoreFuture<RunRecord> commit_run_evidence_fenced(const RunAdmissionLease& lease, RunEvidenceCommit commit);
  virtual StoreFuture<void> append_replay_events_fenced(const RunAdmissionLease& lease,
                                                        std::vector<stream::ReplayEvent> events);

  virtual StoreFuture<std::vector<PendingStreamPublication>> pending_stream_publications(
      const core::SessionId& session_id) = 0;
  virtual StoreFuture<void> acknowledge_stream_publication(const std::string& publication_id,
                                                           StreamPublicationTarget target) = 0;
};

}  // namespace quorvantis::session
