#pragma once
// Compact traces: small summaries of one run or one session that a host can list or show without
// loading checkpoints, stream records or approvals. Built on request, never stored.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/core/trace.hpp"
#include "quorvantis/session/run_record.hpp"
#include "quorvantis/session/run_status.hpp"
#include "quorvantis/session/session_record.hpp"

namespace quorvantis::session {

struct CompactRunTrace {
  std::optional<core::SessionId> session_id{};
  std::optional<core::RunId> run_id{};
  // Read as queued when a stored trace leaves it out.
  DurableRunStatus status = DurableRunStatus::queued;
  std::optional<core::RunId> parent_run_id{};
  std::optional<std::string> parent_task_id{};
  // In checkpoint order.
  std::vector<core::CheckpointId> checkpoints{};
  // Approval records still pending.
  std::uint64_t approvals = 0;
  std::uint64_t deferred_tools = 0;
  std::optional<core::CheckpointId> latest_checkpoint{};
  // Highest sequence number among the run's stored stream records.
  std::optional<std::uint64_t> stream_cursor{};
  std::vector<StreamCursorRef> stream_cursors{};
  std::optional<std::string> output_preview{};
  core::TraceContext trace_context{};
  std::optional<base::Timestamp> updated_at{};
  base::JsonObject metadata{};

  // The trace of `run`, its checkpoint ids in order, its pending approvals and its deferred tools;
  // `stream_cursor` is the highest stored stream sequence, if any.
  static CompactRunTrace of(const RunRecord& run, std::vector<core::CheckpointId> checkpoints,
                            std::uint64_t pending_approvals, std::uint64_t deferred_tools,
                            std::optional<std::uint64_t> stream_cursor);

  friend bool operator==(const CompactRunTrace& a, const CompactRunTrace& b);
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using T = CompactRunTrace;
    return std::make_tuple(
        field("session_id", &T::session_id), field("run_id", &T::run_id), field("status", &T::status).defaulted(),
        field("parent_run_id", &T::parent_run_id), field("parent_task_id", &T::parent_task_id),
        field("checkpoints", &T::checkpoints).defaulted().skip_if_empty(), field("approvals", &T::approvals),
        field("deferred_tools", &T::deferred_tools), field("latest_checkpoint", &T::latest_checkpoint),
        field("stream_cursor", &T::stream_cursor),
        field("stream_cursors", &T::stream_cursors).defaulted().skip_if_empty(),
        field("output_preview", &T::output_preview),
        field("trace_context", &T::trace_context).defaulted().skip_if_default(),
        field("updated_at", &T::updated_at), field("metadata", &T::metadata).defaulted().skip_if_empty());
  }
};

struct CompactSessionTrace {
  core::SessionId session_id{};
  std::optional<std::string> title{};
  // The workspace's display label, else its workspace id.
  std::optional<std::string> workspace{};
  std::optional<std::string> profile{};
  // Read as active when a stored trace leaves it out.
  SessionStatus status = SessionStatus::active;
  std::uint64_t runs = 0;
  std::optional<core::RunId> latest_run_id{};
  std::optional<std::string> last_output_preview{};
  std::vector<StreamCursorRef> stream_cursors{};
  core::TraceContext trace_context{};
  base::Timestamp created_at{};
  base::Timestamp updated_at{};
  base::JsonObject metadata{};

  // The trace of `session` with its number of runs and its most recent run, if any.
  static CompactSessionTrace of(const SessionRecord& session, std::uint64_t runs, const RunRecord* latest_run);

  friend bool operator==(const CompactSessionTrace& a, const CompactSessionTrace& b);
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using T = CompactSessionTrace;
    return std::make_tuple(
        field("session_id", &T::session_id), field("title", &T::title), field("workspace", &T::workspace),
        field("profile", &T::profile), field("status", &T::status).defaulted(), field("runs", &T::runs),
        field("latest_run_id", &T::latest_run_id), field("last_output_preview", &T::last_output_preview),
        field("stream_cursors", &T::stream_cursors).defaulted().skip_if_empty(),
        field("trace_context", &T::trace_context).defaulted().skip_if_default(),
        field("created_at", &T::created_at), field("updated_at", &T::updated_at),
        field("metadata", &T::metadata).defaulted().skip_if_empty());
  }
};

}  // namespace quorvantis::session

QUORVANTIS_DECLARE_RECORD(quorvantis::session::CompactRunTrace);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::CompactSessionTrace);
