#include "quorvantis/agent/durable/recorder.hpp"

#include <utility>

#include "quorvantis/session/store/store.hpp"

namespace quorvantis::agent::durable {

RunRecorder::RunRecorder(std::string session_id, std::optional<session::RunAdmissionLease> admission,
                         const std::shared_ptr<session::SessionStore>& store,
                         std::shared_ptr<const stream::DisplayMessageProjector> projector,
                         std::shared_ptr<stream::StreamArchive> stream_archive,
                         std::shared_ptr<stream::ReplayEventLog> replay_event_log)
    : session_id(std::move(session_id)),
      admission(std::move(admission)),
      run_records(store),
      checkpoints(store),
      evidence(store),
      admissions(store),
      projector(std::move(projector)),
      stream_archive(std::move(stream_archive)),
      replay_event_log(std::move(replay_event_log)) {}

}  // namespace quorvantis::agent::durable
