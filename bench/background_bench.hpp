#pragma once
// What the background-store benches share: the start of their clock and a running attempt.

#include <string>

#include "quorvantis/base/time.hpp"
#include "quorvantis/session/background.hpp"

namespace background_bench {

inline const quorvantis::base::Timestamp kStart = *quorvantis::base::parse_rfc3339("2026-07-21T10:15:00Z");

// An attempt of host-a in session "s", run "r", running since the start, its lease until `lease_end`.
inline quorvantis::session::BackgroundSubagentRecord running_attempt(const std::string& attempt_id,
                                                                     quorvantis::base::Timestamp lease_end) {
  quorvantis::session::BackgroundSubagentRecord record;
  record.attempt_id = attempt_id;
  record.agent_id = "agent-" + attempt_id;
  record.subagent_name = "worker";
  record.namespace_id = "local";
  record.parent_session_id = "s";
  record.parent_run_id = "r";
  record.profile = "default";
  record.owner_lease = {.host_instance_id = "host-a", .fencing_generation = 1, .heartbeat_at = kStart,
                        .lease_expires_at = lease_end};
  record.execution_status = quorvantis::session::DurableBackgroundSubagentExecutionStatus::running;
  record.accepted_at = kStart;
  record.updated_at = kStart;
  return record;
}

}  // namespace background_bench
