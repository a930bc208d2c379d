#pragma once
// The durable side of background attempts: the record an accepted attempt starts as, the reference
// and artifact a terminal result is committed with, and how a failed load of the record is read.
// The supervisor's own durable operations (lease classification, heartbeats, the terminal commit
// with retry, abandonment) are its methods; these free functions touch no state and no store.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quorvantis/agent/subagent/supervisor/supervisor_records.hpp"
#include "quorvantis/core/trace.hpp"
#include "quorvantis/session/background.hpp"
#include "quorvantis/session/store_error.hpp"

namespace quorvantis::agent::subagent::supervisor {

// The supervisor's statuses and the durable ones have the same values in the same order.
session::DurableBackgroundSubagentExecutionStatus to_durable(BackgroundSubagentExecutionStatus status);
session::DurableBackgroundSubagentRetentionStatus to_durable(BackgroundSubagentRetentionStatus status);

// The text of an optional run id, as durable records keep it.
std::optional<std::string> durable_run_id(const std::optional<core::RunId>& run);

// The owner lease's time to live as a span of milliseconds at most, or the conversion's error text.
std::expected<WideDuration, std::string> durable_lease_span(WideDuration lease_ttl);

// The fresh record of an accepted attempt, owned by `host_instance_id` under `fencing_generation`
// from its acceptance for one `lease_ttl`; an empty trace context is left out. Fails without a parent
// session or run, and for a time to live beyond the largest count of milliseconds.
std::expected<session::BackgroundSubagentRecord, std::string> durable_acceptance_record(
    const BackgroundSubagentTaskInfo& info, std::string namespace_id, std::string profile,
    core::TraceContext trace_context, std::string host_instance_id, std::uint64_t fencing_generation,
    WideDuration lease_ttl);

// The result as the store keeps it: the inline (possibly cut) text, and in place of an error text only
// whether the attempt failed or was cancelled; the real error stays in memory.
session::DurableBackgroundSubagentResultRef durable_result_ref(const BackgroundSubagentTaskResult& result);

// Moves the full result text `content` into an artifact of the attempt and points `result` at it;
// none without content.
std::expected<std::optional<session::BackgroundSubagentArtifact>, BackgroundSubagentError> durable_result_artifact(
    std::string_view namespace_id, const core::SubagentAttemptId& attempt_id, BackgroundSubagentTaskResult& result,
    std::optional<std::string> content);

// A record that is gone means the attempt is no longer ours; any other failure is the store's.
DurableTerminalPersistenceError durable_terminal_load_error(const session::SessionStoreError& error);

}  // namespace quorvantis::agent::subagent::supervisor
