#pragma once
// The store-facing steps shared by the recording of a finished durable run and of a failed one:
// the run record to update, the run's stored checkpoints, and the display messages and replay
// events projected from its raw records. `RunRecorder::record_result` (recorder.cpp)
// assembles them into one evidence commit.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/durable/hitl_records.hpp"
#include "quorvantis/agent/durable/recorder.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/core/lifecycle.hpp"
#include "quorvantis/environment/types.hpp"
#include "quorvantis/session/evidence.hpp"
#include "quorvantis/session/publication.hpp"
#include "quorvantis/session/run_record.hpp"
#include "quorvantis/session/run_status.hpp"
#include "quorvantis/session/store/future.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/stream/display_message.hpp"
#include "quorvantis/stream/replay.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::agent::durable {

// The projection of one run's raw stream.
struct DurableStreamEvidence {
  // Numbered 0, 1, 2, ... in the order produced.
  std::vector<stream::DisplayMessage> display_messages;
  // One per display message when a replay log is bound, then the terminal marker of an ended run.
  std::vector<stream::ReplayEvent> replay_events;
};

// The run's stored record with the given conversation id, or a new queued one when the store has
// none; other store failures are returned. `completion_run_record_of` makes it of `load_run`'s answer.
session::StoreResult<session::RunRecord> completion_run_record_of(session::StoreResult<session::RunRecord> loaded,
                                                                  const core::SessionId& session_id,
                                                                  const core::RunId& run_id,
                                                                  const core::ConversationId& conversation_id);
boost::asio::awaitable<std::expected<session::RunRecord, session::SessionStoreError>> completion_run_record(
    const RunRecorder& recorder, const core::RunId& run_id, const core::ConversationId& conversation_id);

// The run's stored checkpoints; none stored is an empty list. `existing_checkpoints_of` makes them
// of `load_checkpoints`' answer.
session::StoreResult<std::vector<context::AgentCheckpoint>> existing_checkpoints_of(
    session::StoreResult<std::vector<context::AgentCheckpoint>> loaded);
boost::asio::awaitable<std::expected<std::vector<context::AgentCheckpoint>, session::SessionStoreError>>
load_existing_checkpoints(const RunRecorder& recorder, const core::RunId& run_id);

// Where the run's environment state is filed: under the run, by the exporting provider.
session::EnvironmentStateRef environment_state_ref(const core::RunId& run_id,
                                                   const environment::EnvironmentState& state);
// A target per bound sink.
session::StreamPublicationTargets publication_targets(const RunRecorder& recorder);

// The commit of a run's evidence but for its checkpoints: the projections and records moved in,
// the raw records copied in their durable form, the cursors taken from all three.
session::RunEvidenceCommit assemble_run_evidence(const RunRecorder& recorder, session::RunRecord run,
                                                 context::ResumableState context_state,
                                                 const std::optional<environment::EnvironmentState>& environment_state,
                                                 const std::vector<stream::AgentStreamRecord>& records,
                                                 DurableStreamEvidence evidence, HitlRecords hitl,
                                                 std::optional<session::RelatedRunUpdate> related_run_update);

// Nothing is projected when neither sink is bound: no one would read it.
boost::asio::awaitable<DurableStreamEvidence> project_stream_evidence(
    const RunRecorder& recorder, const context::AgentContext& context, std::string_view run_id,
    const std::vector<stream::AgentStreamRecord>& records, core::RunLifecycle status);

}  // namespace quorvantis::agent::durable
