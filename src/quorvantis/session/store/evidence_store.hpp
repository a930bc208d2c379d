#pragma once
// The store's run evidence: one commit of a run's records (plain or under the run's admission lease),
// the replay events written under the lease, and the stream publications the commits leave pending;
// and the two operations that group a durable run's calls at its start and at its end.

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
#include "quorvantis/session/session_record.hpp"
#include "quorvantis/session/store/future.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::session {

// Where an operation that ends with `pending_stream_publications` of its session hands that read's
// answer; called on whatever thread the store runs it on.
using PendingPublicationsSink = std::move_only_function<void(StoreResult<std::vector<PendingStreamPublication>>)>;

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
  // When given, a commit that succeeded is followed by `pending_stream_publications` of the session,
  // whose answer goes here; otherwise, and after any error, nothing more is read.
  PendingPublicationsSink pending_publications = {};
};

// The session record a run ensures before it starts, as one operation: `load_session`, then
// `save_session` of what `record_of` made of its answer when it made one, then
// `pending_stream_publications` of the session, whose answer goes to `pending_publications`. An
// error of the first two (`record_of`'s own included) ends the operation there and is its result.
struct SessionEnsure {
  core::SessionId session_id;
  std::move_only_function<StoreResult<std::optional<SessionRecord>>(StoreResult<SessionRecord>)> record_of;
  PendingPublicationsSink pending_publications;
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
  // Whether `ensure_session` is offered, on the same terms.
  virtual bool offers_session_ensure() const { return false; }
  virtual StoreFuture<void> ensure_session(SessionEnsure ensure);

  virtual StoreFuture<std::vector<PendingStreamPublication>> pending_stream_publications(
      const core::SessionId& session_id) = 0;
  virtual StoreFuture<void> acknowledge_stream_publication(const std::string& publication_id,
                                                           StreamPublicationTarget target) = 0;
};

}  // namespace quorvantis::session
