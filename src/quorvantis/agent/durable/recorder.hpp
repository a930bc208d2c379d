#pragma once
// `RunRecorder`: what recording a durable run (finished or failed) reaches, and nothing else: the
// session id it records under, the lease of a run admitted under one, the store roles the recording
// calls, the projector and the stream sinks.

#include <memory>
#include <optional>
#include <string>

#include "quorvantis/session/run_control.hpp"

namespace quorvantis::session {
class CheckpointStore;
class EvidenceStore;
class RunRecordStore;
class SessionStore;
}  // namespace quorvantis::session

namespace quorvantis::stream {
class DisplayMessageProjector;
class ReplayEventLog;
class StreamArchive;
}  // namespace quorvantis::stream

namespace quorvantis::agent::durable {

// Copies share the store, the projector and the sinks.
struct RunRecorder {
  // The roles are those of `store`, each sharing its ownership.
  RunRecorder(std::string session_id, std::optional<session::RunAdmissionLease> admission,
              const std::shared_ptr<session::SessionStore>& store,
              std::shared_ptr<const stream::DisplayMessageProjector> projector,
              std::shared_ptr<stream::StreamArchive> stream_archive,
              std::shared_ptr<stream::ReplayEventLog> replay_event_log);

  std::string session_id;
  // Present while a run admitted under this lease executes: the store writes go through their
  // fenced forms, and the session record is left to the admitting host.
  std::optional<session::RunAdmissionLease> admission;
  // The record an admission wrote, read back for its run.
  std::shared_ptr<session::RunRecordStore> run_records;
  std::shared_ptr<session::CheckpointStore> checkpoints;
  // The evidence commits and the stream publications they leave pending.
  std::shared_ptr<session::EvidenceStore> evidence;
  std::shared_ptr<const stream::DisplayMessageProjector> projector;
  std::shared_ptr<stream::StreamArchive> stream_archive;
  std::shared_ptr<stream::ReplayEventLog> replay_event_log;
};

}  // namespace quorvantis::agent::durable
