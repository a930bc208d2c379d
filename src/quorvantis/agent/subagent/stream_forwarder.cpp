#include "quorvantis/agent/subagent/stream_forwarder.hpp"

#include "quorvantis/core/subagent.hpp"

namespace quorvantis::agent::subagent {

stream::AgentStreamRecord SubagentStreamForwarder::forwarded(const context::AgentContext& child,
                                                             stream::AgentStreamRecord record) const {
  stream::AgentStreamSource source;
  source.agent_id = core::AgentId(child_agent_id_);
  source.agent_name = subagent_name_;
  source.task_id = task_id_;
  source.run_id = child.run_id;
  source.parent_run_id = child.parent_run_id;
  source.source_sequence = record.sequence;
  return std::move(record).with_source(std::move(source));
}

runtime::CapabilityTask<void> SubagentStreamForwarder::on_stream_event_with_context(
    runtime::AgentRunState&, runtime::AgentContext& context, const stream::AgentStreamRecord& record) const {
  // `push` appends under the sink's own lock, beside whatever the parent's run pushes.
  sink_.push(forwarded(context, record));
  co_return runtime::CapabilityResult<void>{};
}

namespace registry {

std::string stream_record_event_kind(const base::Json& record) {
  if (record.is_object()) {
    if (const auto event = record.find("event"); event != record.end() && event->is_object()) {
      if (const auto kind = event->find("kind"); kind != event->end() && kind->is_string()) {
        return kind->get<std::string>();
      }
    }
  }
  return std::string(kUnknownEventKind);
}

void publish_subagent_stream_records(context::AgentContext& parent, std::string_view subagent_name,
                                     const SubagentTask& task, const context::AgentContext& child,
                                     const runtime::StreamRecords& records,
                                     const std::optional<stream::AgentStreamSink>& forwarded_to) {
  if (forwarded_to || records.empty()) return;
  const base::Json source_run_id = child.run_id ? base::Json(child.run_id->str()) : base::Json(nullptr);
  for (const auto& record : records) {
    base::Json json = record.to_raw_json();
    std::string event_kind = stream_record_event_kind(json);
    base::Json payload{{"name", subagent_name},
                       {"record", std::move(json)},
                       {"source_agent_id", child.agent_id.str()},
                       {"source_agent_name", subagent_name},
                       {"source_event_kind", std::move(event_kind)},
                       {"source_run_id", source_run_id},
                       {"source_sequence", record.sequence},
                       {"task_id", task.id}};
    base::JsonObject metadata{{"subagent_name", subagent_name},
                              {"task_id", task.id},
                              {"source_agent_id", child.agent_id.str()},
                              {"source_sequence", record.sequence}};
    if (child.run_id) metadata.insert_or_assign("source_run_id", child.run_id->str());
    parent.publish_event(core::AgentEvent(std::string(kSubagentStreamRecordEvent), std::move(payload))
                             .with_metadata(std::move(metadata)));
  }
}

void publish_subagent_failed(context::AgentContext& parent, std::string_view subagent_name, const SubagentTask& task,
                             std::optional<core::RunId> run_id, base::Json metadata) {
  auto event = core::SubagentLifecycleEvent(core::SubagentLifecycleKind::failed, std::string(subagent_name), task.id)
                   .with_metadata(std::move(metadata));
  if (run_id) event = std::move(event).with_run_id(std::move(*run_id));
  parent.publish_event(core::AgentEvent(std::string(kSubagentFailedEvent), base::to_json(event)));
}

}  // namespace registry

}  // namespace quorvantis::agent::subagent
