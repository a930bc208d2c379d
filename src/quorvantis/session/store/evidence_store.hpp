#pragma once
// The store's run evidence: one commit of a run's records (plain or under the run's admission lease),
// the replay events written under the lease, and the stream publications the commits leave pending.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/context/run_state.hpp"

#include "quorvantis/core/ids.hpp"
#include "quorvantis/session/evidence.hpp"
#include "quorvantis/session/publication.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/run_record.hpp"
#include "quorvantis/session/store/future.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::session {

// The recording of a finished run as one operation: `load_run` of the run, then `load_checkpoints`
// of it, then the evidence commit (fenced under `lease` when one is given) of what `commit_of_run`
// and `checkpoints_of` made of their answers. Each step's error ends the operation there, so a read
// that fails is followed by nothing. Both functions run on whatever thread the store runs them on.
struct RunCompletion {
  core::SessionId session_id;
  core::RunId run_id;
  std::optional<RunAdmissionLease> lease;
  // The commit but for its checkpoints, from what `load_run` gave.
  std::move_only_function<StoreResult<RunEvidenceCommit>(StoreResult<RunRecord>)> commit_of_run;
  // The commit's checkpoints, from what `load_checkpoints` gave.
  std::move_only_function<StoreResult<std::vector<context::AgentCheckpoint>>(
      StoreResult<std::vector<context::AgentCheckpoint>>)>
      checkpoints_of;
};

class EvidenceStore {
 public:
  virtual ~EvidenceStore() = default;

  virtual StoreFuture<RunRecord> commit_run_evidence(RunEvidenceCommit commit) = 0;
  virtual StoreFuture<RunRecord> commit_run_evidence_fenced(const RunAdmissionLease& lease, RunEvidenceCommit commit);
  virtual StoreFuture<void> append_replay_events_fenced(const RunAdmissionLease& lease,
                                                        std::vector<stream::ReplayEvent> events);
  // Whether `commit_run_completion` is offered: a store whose reads and commit share one trip to
  // its database. A store that forwards or logs each call offers it not, so each call reaches it.
  virtual bool offers_run_completion() const { return false; }
  virtual StoreFuture<RunRecord> commit_run_completion(RunCompletion completion);

  virtual StoreFuture<std::vector<PendingStreamPublication>> pending_stream_publications(
      const core::SessionId& session_id) = 0;
  virtual StoreFuture<void> acknowledge_stream_publication(const std::string& publication_id,
                                                           StreamPublicationTarget target) = 0;
};

}  // namespace quorvantis::session
