#include "quorvantis/agent/subagent/args.hpp"

#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::agent::subagent {

base::Json BlockingDelegateArgs::json_schema() {
  return base::Json::parse(R"json({
    "title": "BlockingDelegateArgs",
    "type": "object",
    "additionalProperties": false,
    "properties": {
      "subagent_name": {"type": "string"},
      "prompt": {"type": "string"},
      "agent_id": {"type": ["string", "null"], "default": null},
      "linked_task_id": {"type": ["string", "null"], "default": null},
      "metadata": {"default": null}
    },
    "required": ["subagent_name", "prompt"]
  })json");
}

base::Json DelegateArgs::json_schema() {
  return base::Json::parse(R"json({
    "title": "DelegateArgs",
    "type": "object",
    "additionalProperties": false,
    "properties": {
      "subagent_name": {"type": "string", "description": "Name of the subagent to delegate to."},
      "prompt": {"type": "string", "description": "The prompt to send to the subagent."},
      "agent_id": {
        "type": ["string", "null"],
        "default": null,
        "description": "Optional agent ID carried into task metadata for host-managed continuation."
      },
      "linked_task_id": {
        "type": ["string", "null"],
        "default": null,
        "description": "Optional separate task-bundle work item linked to this attempt."
      }
    },
    "required": ["subagent_name", "prompt"]
  })json");
}

base::Json WaitSubagentArgs::json_schema() {
  return base::Json::parse(R"json({
    "title": "WaitSubagentArgs",
    "type": "object",
    "additionalProperties": false,
    "properties": {
      "attempt_id": {
        "type": ["string", "null"],
        "default": null,
        "description": "Optional background attempt to wait for. Omit to wait for the current known set."
      },
      "timeout_seconds": {
        "type": "number",
        "format": "double",
        "default": 30.0,
        "description": "Maximum seconds to wait before returning without cancelling the subagent."
      }
    }
  })json");
}

base::Json SteerSubagentArgs::json_schema() {
  return base::Json::parse(R"json({
    "title": "SteerSubagentArgs",
    "type": "object",
    "additionalProperties": false,
    "properties": {
      "attempt_id": {"type": "string", "description": "Active attempt to steer."},
      "message": {"type": "string", "description": "Guidance queued for the child's next control boundary."},
      "steering_id": {"type": ["string", "null"], "default": null, "description": "Optional stable idempotency id."}
    },
    "required": ["attempt_id", "message"]
  })json");
}

base::Json CancelSubagentArgs::json_schema() {
  return base::Json::parse(R"json({
    "title": "CancelSubagentArgs",
    "type": "object",
    "additionalProperties": false,
    "properties": {
      "attempt_id": {"type": "string", "description": "Active attempt to cancel."},
      "reason": {"type": ["string", "null"], "default": null, "description": "Optional safe cancellation reason."},
      "cancellation_id": {
        "type": ["string", "null"],
        "default": null,
        "description": "Optional stable idempotency id."
      }
    },
    "required": ["attempt_id"]
  })json");
}

}  // namespace quorvantis::agent::subagent

QUORVANTIS_DEFINE_RECORD(quorvantis::agent::subagent::BlockingDelegateArgs);
QUORVANTIS_DEFINE_RECORD(quorvantis::agent::subagent::DelegateArgs);
QUORVANTIS_DEFINE_RECORD(quorvantis::agent::subagent::WaitSubagentArgs);
QUORVANTIS_DEFINE_RECORD(quorvantis::agent::subagent::SteerSubagentArgs);
QUORVANTIS_DEFINE_RECORD(quorvantis::agent::subagent::CancelSubagentArgs);
