#pragma once
// `RunRecorder`: the recording of a durable run (finished or failed) and what it reaches, nothing
// else: the session id it records under, the lease of a run admitted under one, the store roles the
// recording calls, the projector and the stream sinks.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/core/ids.hpp"
#include "quorvantis/runtime/definition/agent_error.hpp"
#include "quorvantis/session/publication.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/store/evidence_store.hpp"
#include "quorvantis/session/store/future.hpp"

namespace quorvantis::model {
struct ToolReturnPart;
}  // namespace quorvantis::model

namespace quorvantis::runtime {
struct AgentInput;
}  // namespace quorvantis::runtime

namespace quorvantis::session {
class CheckpointStore;
class EvidenceStore;
class RunAdmissionStore;
class RunRecordStore;
class SessionStore;
struct RelatedRunUpdate;
struct RunEvidenceCommit;
struct RunRecord;
}  // namespace quorvantis::session

namespace quorvantis::stream {
class DisplayMessageProjector;
class ReplayEventLog;
class StreamArchive;
}  // namespace quorvantis::stream

namespace quorvantis::agent {
class AgentSession;
struct AgentStreamCompletion;
struct AgentStreamResult;
}  // namespace quorvantis::agent

namespace quorvantis::agent::durable {

class AgentDurabilityError;

// Copies share the store, the projector and the sinks.
struct RunRecorder {
  // The roles are those of `store`, each sharing its ownership.
  RunRecorder(std::string session_id, std::optional<session::RunAdmissionLease> admission,
              const std::shared_ptr<session::SessionStore>& store,
              std::shared_ptr<const stream::DisplayMessageProjector> projector,
              std::shared_ptr<stream::StreamArchive> stream_archive,
              std::shared_ptr<stream::ReplayEventLog> replay_event_log);

  // ---- Recording (the session is the one the run was taken into) ----

  // The session takes what the run did, before anything is recorded, so a store that cannot be
  // reached loses nothing the run did to it: its live context and result, or else the state the
  // run left, bound to the recorded session, with `pending_before` (what the session had pending
  // before the run) when it left no answers pending. The live context is moved out of `completion`.
  void take_run(AgentSession& session, AgentStreamCompletion& completion,
                const std::vector<model::ToolReturnPart>& pending_before) const;
  // The part of `take_run` for a run that left no live result.
  void take_failed_run(AgentSession& session, const AgentStreamCompletion& completion,
                       const std::vector<model::ToolReturnPart>& pending_before) const;
  // Records the run the session took as a result or as a failure, in one evidence commit that
  // closes the waiting run `related_run_update` names, then flushes publications. The run's own
  // error comes back as the stream kind, which no recording failure is.
  boost::asio::awaitable<std::expected<AgentStreamResult, AgentDurabilityError>> record(
      const AgentSession& session, AgentStreamCompletion completion, const runtime::AgentInput& input,
      std::optional<core::RunId> restore_from_run_id, std::optional<session::RelatedRunUpdate> related_run_update) const;
  // A completed or waiting run as one evidence commit (fenced while a lease is held), then the flush.
  boost::asio::awaitable<std::expected<void, runtime::AgentError>> record_result(
      const AgentSession& session, const runtime::AgentInput& input, const AgentStreamResult& result,
      std::optional<core::RunId> restore_from_run_id, std::optional<session::RelatedRunUpdate> related_run_update) const;
  // A run that ended without a result, as failed or cancelled; a final state without a run id
  // records nothing.
  boost::asio::awaitable<std::expected<void, AgentDurabilityError>> record_failure(
      const AgentSession& session, const runtime::AgentInput& input, const AgentStreamCompletion& completion,
      std::optional<core::RunId> restore_from_run_id, std::optional<session::RelatedRunUpdate> related_run_update) const;
  // One evidence commit, through the fenced operation exactly while a lease is held.
  session::StoreFuture<session::RunRecord> commit(session::RunEvidenceCommit evidence_commit) const;
  // Delivers every pending publication of the recorded session, one after another; what could not
  // be delivered stays pending for the next flush. The first failure is returned once all were
  // attempted.
  boost::asio::awaitable<std::expected<void, AgentDurabilityError>> flush_publications() const;
  // A grouped store operation that ends with the flush's read of the pending publications: `sink()`
  // makes the sink to give it, and `flush_read()` then delivers what the read gave, as the flush
  // does; a store that never filled it is asked as the flush asks.
  struct PendingRead {
    std::shared_ptr<std::optional<session::StoreResult<std::vector<session::PendingStreamPublication>>>> answer =
        std::make_shared<std::optional<session::StoreResult<std::vector<session::PendingStreamPublication>>>>();
    session::PendingPublicationsSink sink() const {
      return [answer = answer](session::StoreResult<std::vector<session::PendingStreamPublication>> read) {
        *answer = std::move(read);
      };
    }
  };
  boost::asio::awaitable<std::expected<void, AgentDurabilityError>> flush_read(PendingRead read) const;
  // Closes a continuation's admission with its recorded outcome; one that stops for new decisions
  // has none, and its lease is only given up.
  boost::asio::awaitable<std::expected<void, AgentDurabilityError>> finalize_continuation(
      const core::RunId& continuation_run_id, const session::RunAdmissionLease& lease) const;

  std::string session_id;
  // Present while a run admitted under this lease executes: the store writes go through their
  // fenced forms, and the session record is left to the admitting host.
  std::optional<session::RunAdmissionLease> admission;
  // The record an admission wrote, read back for its run.
  std::shared_ptr<session::RunRecordStore> run_records;
  std::shared_ptr<session::CheckpointStore> checkpoints;
  // The evidence commits and the stream publications they leave pending.
  std::shared_ptr<session::EvidenceStore> evidence;
  // The continuation admissions a resume finalizes.
  std::shared_ptr<session::RunAdmissionStore> admissions;
  std::shared_ptr<const stream::DisplayMessageProjector> projector;
  std::shared_ptr<stream::StreamArchive> stream_archive;
  std::shared_ptr<stream::ReplayEventLog> replay_event_log;
};

}  // namespace quorvantis::agent::durable
