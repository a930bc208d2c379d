#pragma once
// The durable record of one run: identity, input, status and outcome, links to its checkpoint,
// environment state and stream positions, lineage, configuration provenance and timestamps.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/core/trace.hpp"
#include "quorvantis/session/input.hpp"
#include "quorvantis/session/run_status.hpp"

namespace quorvantis::session {

// The latest stored checkpoint of a run.
struct CheckpointRef {
  core::CheckpointId checkpoint_id{};
  core::RunId run_id{};
  std::uint64_t sequence = 0;
  std::string node{};
  std::optional<std::string> storage_ref{};
  std::optional<std::uint64_t> stream_cursor{};
  base::Timestamp created_at{};
  base::JsonObject metadata{};

  friend bool operator==(const CheckpointRef& a, const CheckpointRef& b) {
    return a.checkpoint_id == b.checkpoint_id && a.run_id == b.run_id && a.sequence == b.sequence &&
           a.node == b.node && a.storage_ref == b.storage_ref && a.stream_cursor == b.stream_cursor &&
           a.created_at == b.created_at && base::exact_equal(a.metadata, b.metadata);
  }
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using C = CheckpointRef;
    return std::make_tuple(field("checkpoint_id", &C::checkpoint_id), field("run_id", &C::run_id),
                           field("sequence", &C::sequence), field("node", &C::node),
                           field("storage_ref", &C::storage_ref), field("stream_cursor", &C::stream_cursor),
                           field("created_at", &C::created_at),
                           field("metadata", &C::metadata).defaulted().skip_if_empty());
  }
};

// The runtime configuration a run was started with. Its reader refuses unknown keys.
struct RuntimeConfigSnapshotRef {
  static constexpr bool kDenyUnknownFields = true;

  std::uint64_t generation = 0;
  std::string etag{};
  std::string materialization_digest{};

  std::expected<void, std::string_view> validate() const;

  bool operator==(const RuntimeConfigSnapshotRef&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = RuntimeConfigSnapshotRef;
    return std::make_tuple(field("generation", &R::generation), field("etag", &R::etag),
                           field("materialization_digest", &R::materialization_digest));
  }
};

struct RunRecord {
  static constexpr std::string_view kSchema = core::schema::kRunRecord;
  static constexpr std::uint32_t kVersion = 2;
  // Stored texts always read a repeated key as its last value.
  static constexpr bool kRepeatedKeysLastWins = true;

  core::SessionId session_id{};
  core::RunId run_id{};
  std::uint64_t revision = 1;
  core::ConversationId conversation_id{};
  std::vector<InputPart> input{};
  DurableRunStatus status = DurableRunStatus::queued;
  std::optional<std::string> output_preview{};
  std::optional<RunTerminalError> terminal_error{};
  base::Json structured_output{};
  std::optional<CheckpointRef> latest_checkpoint{};
  std::optional<EnvironmentStateRef> environment_state{};
  std::vector<StreamCursorRef> stream_cursors{};
  core::TraceContext trace_context{};
  // The run's number within its session, given by the store (0 until then).
  std::uint64_t sequence_no = 0;
  std::optional<core::RunId> restore_from_run_id{};
  std::optional<core::RunId> parent_run_id{};
  std::optional<std::string> parent_task_id{};
  std::optional<std::string> trigger_type{};
  std::optional<std::string> profile{};
  std::optional<RuntimeConfigSnapshotRef> config_snapshot{};
  base::Timestamp created_at{};
  base::Timestamp updated_at{};
  base::JsonObject metadata{};

  // Revision 1, queued, created and updated at one reading of the clock.
  static RunRecord create(core::SessionId session_id, core::RunId run_id, core::ConversationId conversation_id,
                          const base::Clock& clock = *base::system_clock());

  // Present exactly for a completed, failed or cancelled run.
  std::optional<RunTerminalProjection> terminal_projection() const;
  // The consistency check before any write of the record.
  std::expected<void, RunTerminalProjectionError> validate_new_write() const;
  std::expected<void, std::string_view> validate_provenance() const;
  // Back to queued without an outcome.
  void normalize_for_admission();
  // The store's unfenced status update: failed and cancelled get a legacy diagnostic and lose the
  // preview; every other status takes the preview and loses the diagnostic.
  void apply_legacy_status_update(DurableRunStatus new_status, std::optional<std::string> preview);

  // Version 1 and bare payloads are objects read with every current default.
  static core::VersionedDecoded<RunRecord> decode_bare_v0(const base::Json& value);
  static core::VersionedDecoded<RunRecord> decode_version(std::uint32_t version, const base::Json& payload);

  friend bool operator==(const RunRecord& a, const RunRecord& b);
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = RunRecord;
    return std::make_tuple(
        field("session_id", &R::session_id), field("run_id", &R::run_id), field("revision", &R::revision).defaulted(),
        field("conversation_id", &R::conversation_id), field("input", &R::input).defaulted().skip_if_empty(),
        field("status", &R::status).defaulted(), field("output_preview", &R::output_preview),
        field("terminal_error", &R::terminal_error),
        field("structured_output", &R::structured_output).defaulted().skip_if_default(),
        field("latest_checkpoint", &R::latest_checkpoint), field("environment_state", &R::environment_state),
        field("stream_cursors", &R::stream_cursors).defaulted().skip_if_empty(),
        field("trace_context", &R::trace_context).defaulted().skip_if_default(),
        field("sequence_no", &R::sequence_no).defaulted(), field("restore_from_run_id", &R::restore_from_run_id),
        field("parent_run_id", &R::parent_run_id), field("parent_task_id", &R::parent_task_id),
        field("trigger_type", &R::trigger_type), field("profile", &R::profile),
        field("config_snapshot", &R::config_snapshot), field("created_at", &R::created_at),
        field("updated_at", &R::updated_at), field("metadata", &R::metadata).defaulted().skip_if_empty());
  }
};

inline constexpr std::string_view kLegacyFailedCode = "legacy_status_update_failed";
inline constexpr std::string_view kLegacyCancelledCode = "legacy_status_update_cancelled";

}  // namespace quorvantis::session

QUORVANTIS_DECLARE_RECORD(quorvantis::session::RuntimeConfigSnapshotRef);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::CheckpointRef);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::RunRecord);
