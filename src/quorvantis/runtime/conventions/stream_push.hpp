#pragma once
// How a run appends to its caller's stream record list, and the copy of those records that is
// stored as the run's durable evidence.

#include <vector>

#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::runtime {

// The caller's list; null when the caller collects nothing (pushes are then dropped).
using StreamRecords = std::vector<stream::AgentStreamRecord>;

// Appends the event as a record of its own, numbered by its position in the list.
void push_stream_event(StreamRecords* records, stream::AgentStreamEvent event);
// Appends a record made elsewhere (a tool's, a child run's), keeping its source and renumbering it
// by its position in this list.
void push_stream_record(StreamRecords* records, stream::AgentStreamRecord record);

// A copy of the records in which tool returns drop media marked geometry-bound and immutable.
StreamRecords project_stream_records_for_durable_evidence(const StreamRecords& records);

}  // namespace quorvantis::runtime
