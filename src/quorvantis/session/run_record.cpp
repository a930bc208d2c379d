#include "quorvantis/session/run_record.hpp"

#include <utility>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::session {

std::expected<void, std::string_view> RuntimeConfigSnapshotRef::validate() const {
  if (generation == 0) return std::unexpected("runtime config generation must be positive");
  if (base::trim_white_space(etag).empty() || base::trim_white_space(materialization_digest).empty()) {
    return std::unexpected("runtime config snapshot identity is empty");
  }
  return {};
}

RunRecord RunRecord::create(core::SessionId session_id, core::RunId run_id, core::ConversationId conversation_id,
                            const base::Clock& clock) {
  RunRecord record;
  record.session_id = std::move(session_id);
  record.run_id = std::move(run_id);
  record.conversation_id = std::move(conversation_id);
  record.created_at = clock.now();
  record.updated_at = record.created_at;
  return record;
}

std::optional<RunTerminalProjection> RunRecord::terminal_projection() const {
  if (!is_terminal(status)) return std::nullopt;
  return RunTerminalProjection{.output_preview = output_preview, .terminal_error = terminal_error, .status = status};
}

std::expected<void, RunTerminalProjectionError> RunRecord::validate_new_write() const {
  if (!is_terminal(status)) {
    if (terminal_error) {
      return std::unexpected(
          RunTerminalProjectionError(RunTerminalProjectionError::Kind::NonTerminalWithDiagnostic, status));
    }
    return {};
  }
  return terminal_projection()->validate();
}

std::expected<void, std::string_view> RunRecord::validate_provenance() const {
  if (!config_snapshot) return {};
  return config_snapshot->validate();
}

void RunRecord::normalize_for_admission() {
  status = DurableRunStatus::queued;
  output_preview.reset();
  terminal_error.reset();
}

void RunRecord::apply_legacy_status_update(DurableRunStatus new_status, std::optional<std::string> preview) {
  status = new_status;
  if (new_status == DurableRunStatus::failed) {
    output_preview.reset();
    terminal_error = RunTerminalError{std::string(kLegacyFailedCode), "run failed"};
  } else if (new_status == DurableRunStatus::cancelled) {
    output_preview.reset();
    terminal_error = RunTerminalError{std::string(kLegacyCancelledCode), "run cancelled"};
  } else {
    output_preview = std::move(preview);
    terminal_error.reset();
  }
}

core::VersionedDecoded<RunRecord> RunRecord::decode_bare_v0(const base::Json& value) {
  if (!value.is_object()) {
    return std::unexpected(core::VersionedRecordError::invalid_json(
        base::decode_error::invalid_type(value, "a map").message));
  }
  return core::decode_payload<RunRecord>(value);
}

core::VersionedDecoded<RunRecord> RunRecord::decode_version(std::uint32_t version, const base::Json& payload) {
  if (version == 1) return decode_bare_v0(payload);
  return core::decode_current_version<RunRecord>(version, payload);
}

bool operator==(const RunRecord& a, const RunRecord& b) {
  return a.session_id == b.session_id && a.run_id == b.run_id && a.revision == b.revision &&
         a.conversation_id == b.conversation_id && a.input == b.input && a.status == b.status &&
         a.output_preview == b.output_preview && a.terminal_error == b.terminal_error &&
         base::exact_equal(a.structured_output, b.structured_output) && a.latest_checkpoint == b.latest_checkpoint &&
         a.environment_state == b.environment_state && a.stream_cursors == b.stream_cursors &&
         core::exact_equal(a.trace_context, b.trace_context) && a.sequence_no == b.sequence_no &&
         a.restore_from_run_id == b.restore_from_run_id && a.parent_run_id == b.parent_run_id &&
         a.parent_task_id == b.parent_task_id && a.trigger_type == b.trigger_type && a.profile == b.profile &&
         a.config_snapshot == b.config_snapshot && a.created_at == b.created_at && a.updated_at == b.updated_at &&
         base::exact_equal(a.metadata, b.metadata);
}

}  // namespace quorvantis::session

QUORVANTIS_DEFINE_RECORD(quorvantis::session::RuntimeConfigSnapshotRef);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::CheckpointRef);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::RunRecord);
