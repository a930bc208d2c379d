#include "quorvantis/session/store/trace.hpp"

#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::session {

CompactRunTrace CompactRunTrace::of(const RunRecord& run, std::vector<core::CheckpointId> checkpoints,
                                    std::uint64_t pending_approvals, std::uint64_t deferred_tools,
                                    std::optional<std::uint64_t> stream_cursor) {
  CompactRunTrace trace;
  trace.session_id = run.session_id;
  trace.run_id = run.run_id;
  trace.status = run.status;
  trace.parent_run_id = run.parent_run_id;
  trace.parent_task_id = run.parent_task_id;
  if (!checkpoints.empty()) trace.latest_checkpoint = checkpoints.back();
  trace.checkpoints = std::move(checkpoints);
  trace.approvals = pending_approvals;
  trace.deferred_tools = deferred_tools;
  trace.stream_cursor = stream_cursor;
  trace.stream_cursors = run.stream_cursors;
  trace.output_preview = run.output_preview;
  trace.trace_context = run.trace_context;
  trace.updated_at = run.updated_at;
  trace.metadata = run.metadata;
  return trace;
}

CompactSessionTrace CompactSessionTrace::of(const SessionRecord& session, std::uint64_t runs,
                                            const RunRecord* latest_run) {
  CompactSessionTrace trace;
  trace.session_id = session.session_id;
  trace.title = session.title;
  if (session.workspace) {
    // A converted old session shows its old workspace text, kept as the label.
    trace.workspace = session.workspace->display_label.value_or(session.workspace->workspace_id);
  }
  trace.profile = session.profile;
  trace.status = session.status;
  trace.runs = runs;
  if (latest_run != nullptr) {
    trace.latest_run_id = latest_run->run_id;
    trace.last_output_preview = latest_run->output_preview;
  }
  trace.stream_cursors = session.stream_cursors;
  trace.trace_context = session.trace_context;
  trace.created_at = session.created_at;
  trace.updated_at = session.updated_at;
  trace.metadata = session.metadata;
  return trace;
}

bool operator==(const CompactRunTrace& a, const CompactRunTrace& b) {
  return a.session_id == b.session_id && a.run_id == b.run_id && a.status == b.status &&
         a.parent_run_id == b.parent_run_id && a.parent_task_id == b.parent_task_id &&
         a.checkpoints == b.checkpoints && a.approvals == b.approvals && a.deferred_tools == b.deferred_tools &&
         a.latest_checkpoint == b.latest_checkpoint && a.stream_cursor == b.stream_cursor &&
         a.stream_cursors == b.stream_cursors && a.output_preview == b.output_preview &&
         a.trace_context == b.trace_context && a.updated_at == b.updated_at &&
         base::exact_equal(a.metadata, b.metadata);
}

bool operator==(const CompactSessionTrace& a, const CompactSessionTrace& b) {
  return a.session_id == b.session_id && a.title == b.title && a.workspace == b.workspace &&
         a.profile == b.profile && a.status == b.status && a.runs == b.runs && a.latest_run_id == b.latest_run_id &&
         a.last_output_preview == b.last_output_preview && a.stream_cursors == b.stream_cursors &&
         a.trace_context == b.trace_context && a.created_at == b.created_at && a.updated_at == b.updated_at &&
         base::exact_equal(a.metadata, b.metadata);
}

}  // namespace quorvantis::session

QUORVANTIS_DEFINE_RECORD(quorvantis::session::CompactRunTrace);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::CompactSessionTrace);
