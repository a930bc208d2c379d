#pragma once
// How a delegated child shows itself on the parent's side: the forwarder relabels each record of
// the child's stream as a subagent record and pushes it into the parent's live stream while the
// child runs; without a live stream the collected records become "subagent_stream_record" events
// after the child has finished. A failed delegation is announced by "subagent_failed".

#include <optional>
#include <string>
#include <string_view>

#include "quorvantis/agent/subagent/task.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/runtime/capabilities/capability.hpp"
#include "quorvantis/runtime/conventions/stream_push.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::agent::subagent {

// A stream observer of the child run. It keeps the child's sequence numbers: the parent's stream
// tells forwarded records apart by their source, whose `source_sequence` repeats the sequence.
class SubagentStreamForwarder final : public runtime::AgentCapability {
 public:
  bool hooks_checkpoints() const override { return false; }
  SubagentStreamForwarder(stream::AgentStreamSink sink, std::string child_agent_id, std::string_view subagent_name,
                          std::string task_id)
      : sink_(std::move(sink)),
        child_agent_id_(std::move(child_agent_id)),
        subagent_name_(subagent_name),
        task_id_(std::move(task_id)) {}

  runtime::CapabilityTask<void> on_stream_event_with_context(runtime::AgentRunState& state,
                                                             runtime::AgentContext& context,
                                                             const stream::AgentStreamRecord& record) const override;

  // The record as the parent's stream receives it; a source it carried is replaced.
  stream::AgentStreamRecord forwarded(const context::AgentContext& child, stream::AgentStreamRecord record) const;

 private:
  // Shares the parent's buffer; `push` locks it, so the const hook may push.
  mutable stream::AgentStreamSink sink_;
  std::string child_agent_id_;
  std::string subagent_name_;
  std::string task_id_;
};

namespace registry {

inline constexpr std::string_view kSubagentStreamRecordEvent = "subagent_stream_record";
inline constexpr std::string_view kSubagentFailedEvent = "subagent_failed";
inline constexpr std::string_view kUnknownEventKind = "unknown";

// The text under "kind" of the record JSON's "event" object, or "unknown".
std::string stream_record_event_kind(const base::Json& record);

// Publishes each child record, in order, as a "subagent_stream_record" event on the parent; does
// nothing when the records already went to the parent's live stream (`forwarded_to`).
void publish_subagent_stream_records(context::AgentContext& parent, std::string_view subagent_name,
                                     const SubagentTask& task, const context::AgentContext& child,
                                     const runtime::StreamRecords& records,
                                     const std::optional<stream::AgentStreamSink>& forwarded_to);

// Publishes the failed lifecycle event of the delegation, with `run_id` when given.
void publish_subagent_failed(context::AgentContext& parent, std::string_view subagent_name, const SubagentTask& task,
                             std::optional<core::RunId> run_id, base::Json metadata);

}  // namespace registry

}  // namespace quorvantis::agent::subagent
