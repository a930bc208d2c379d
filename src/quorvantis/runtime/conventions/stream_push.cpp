#include "quorvantis/runtime/conventions/stream_push.hpp"

#include <utility>

#include "quorvantis/context/durable_projection.hpp"

namespace quorvantis::runtime {

void push_stream_event(StreamRecords* records, stream::AgentStreamEvent event) {
  if (!records) return;
  // Built in place around the event: a record is large, and most of a run's are pushed here.
  const std::uint64_t sequence = records->size();
  records->emplace_back(sequence, std::nullopt, std::move(event));
}

void push_stream_record(StreamRecords* records, stream::AgentStreamRecord record) {
  if (!records) return;
  record.sequence = records->size();
  records->push_back(std::move(record));
}

StreamRecords project_stream_records_for_durable_evidence(const StreamRecords& records) {
  // The copy shares the records' values; a tool return is copied only when its projection drops
  // something.
  StreamRecords projected = records;
  for (auto& record : projected) {
    auto* tool_return = std::get_if<stream::ToolReturnEvent>(&record.event);
    if (tool_return && context::keeps_geometry_bound_parts(*std::as_const(tool_return->tool_return))) {
      context::project_tool_return_for_durable_evidence(*tool_return->tool_return);
    }
  }
  return projected;
}

}  // namespace quorvantis::runtime
