#pragma once
// The state of one run (`AgentRunState`) and the checkpoint made from it at a named execution node:
// a durable snapshot of the run together with a compact summary of where it stood.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvantis/base/box.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/core/lifecycle.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/core/trace.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/usage/usage.hpp"

namespace quorvantis::context {

struct AgentRunState {
  core::RunId run_id;
  core::ConversationId conversation_id;
  model::MessageHistory message_history;
  usage::Usage usage;
  std::uint64_t run_step = 0;
  core::RunLifecycle status = core::RunLifecycle::starting;
  std::optional<std::string> output;
  std::optional<base::Json> structured_output;
  // Shared with the stream record of the response, when there is one.
  base::OptionalBox<model::ModelResponse> latest_response;
  std::vector<model::ToolCallPart> pending_tool_calls;
  std::vector<model::ToolReturnPart> pending_tool_returns;
  std::vector<model::ToolReturnPart> pending_approval_tool_returns;
  std::vector<model::ToolReturnPart> deferred_tool_returns;
  std::vector<std::string> idle_messages;
  std::optional<core::RunId> parent_run_id;
  std::optional<std::string> parent_task_id;
  // "context_revision" and "environment_ref" feed the resume evidence.
  base::JsonObject metadata;

  // Records a response the model has just given: fills its missing ids and timestamp from this
  // run, adds its usage, appends it to the history and keeps it as the latest response, sharing the
  // box it came in.
  void apply_model_response(base::Box<model::ModelResponse> response, const base::Clock& clock = *base::system_clock());
  // Puts a corrected response in place of the latest one; the history's last entry is replaced only
  // when it is a response. Usage, ids and timestamp are left alone.
  void replace_latest_response(model::ModelResponse response);

  bool operator==(const AgentRunState&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = AgentRunState;
    return std::make_tuple(
        field("run_id", &S::run_id), field("conversation_id", &S::conversation_id),
        field("message_history", &S::message_history), field("usage", &S::usage), field("run_step", &S::run_step),
        field("status", &S::status), field("output", &S::output), field("structured_output", &S::structured_output),
        field("latest_response", &S::latest_response),
        field("pending_tool_calls", &S::pending_tool_calls).defaulted().skip_if_empty(),
        field("pending_tool_returns", &S::pending_tool_returns).defaulted().skip_if_empty(),
        field("pending_approval_tool_returns", &S::pending_approval_tool_returns).defaulted().skip_if_empty(),
        field("deferred_tool_returns", &S::deferred_tool_returns).defaulted().skip_if_empty(),
        field("idle_messages", &S::idle_messages).defaulted().skip_if_empty(),
        field("parent_run_id", &S::parent_run_id), field("parent_task_id", &S::parent_task_id),
        field("metadata", &S::metadata).defaulted().skip_if_empty());
  }
};

// Where a run stood, for resuming it.
struct AgentResumeCursor {
  std::uint64_t model_request_attempt = 0;
  std::optional<std::string> tool_call_batch_id;
  std::uint64_t output_validation_attempt = 0;
  std::optional<std::uint64_t> stream_cursor;
  // Number of history messages covered.
  std::uint64_t message_cursor = 0;

  bool operator==(const AgentResumeCursor&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using C = AgentResumeCursor;
    return std::make_tuple(field("model_request_attempt", &C::model_request_attempt),
                           field("tool_call_batch_id", &C::tool_call_batch_id),
                           field("output_validation_attempt", &C::output_validation_attempt),
                           field("stream_cursor", &C::stream_cursor), field("message_cursor", &C::message_cursor));
  }
};

// What a checkpoint records for resuming: node, status, step, cursor and counts.
struct AgentResumeEvidence {
  static constexpr std::string_view kToolBatchPrefix = "tool_batch_";
  static constexpr std::string_view kContextRevisionKey = "context_revision";
  static constexpr std::string_view kEnvironmentRefKey = "environment_ref";

  core::AgentExecutionNode node = core::AgentExecutionNode::run_start;
  core::RunLifecycle status = core::RunLifecycle::starting;
  std::uint64_t run_step = 0;
  AgentResumeCursor cursor;
  usage::Usage usage;
  std::optional<std::string> context_revision;
  std::optional<std::string> environment_ref;
  std::uint64_t pending_approval_count = 0;
  std::uint64_t deferred_tool_count = 0;
  core::TraceContext trace_context;
  base::JsonObject metadata;

  // The evidence of `state` at `node`.
  static AgentResumeEvidence create(core::AgentExecutionNode node, const AgentRunState& state);

  bool operator==(const AgentResumeEvidence&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using E = AgentResumeEvidence;
    return std::make_tuple(field("node", &E::node), field("status", &E::status), field("run_step", &E::run_step),
                           field("cursor", &E::cursor), field("usage", &E::usage),
                           field("context_revision", &E::context_revision),
                           field("environment_ref", &E::environment_ref),
                           field("pending_approval_count", &E::pending_approval_count),
                           field("deferred_tool_count", &E::deferred_tool_count),
                           field("trace_context", &E::trace_context).defaulted().skip_if_default(),
                           field("metadata", &E::metadata).defaulted().skip_if_empty());
  }
};

// A durable snapshot of a run at a named node. Stored inside the versioned envelope.
struct AgentCheckpoint {
  static constexpr std::string_view kSchema = core::schema::kCheckpoint;
  static constexpr std::uint32_t kVersion = 1;

  core::CheckpointId checkpoint_id;
  core::RunId run_id;
  core::ConversationId conversation_id;
  core::AgentExecutionNode node = core::AgentExecutionNode::run_start;
  std::uint64_t run_step = 0;
  AgentResumeEvidence resume;
  // The run state after the durable projection.
  AgentRunState state;
  base::JsonObject metadata;

  // A checkpoint of `state` at `node`, with a fresh id; `state` itself is not changed.
  static AgentCheckpoint create(core::AgentExecutionNode node, const AgentRunState& state);

  bool operator==(const AgentCheckpoint&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using C = AgentCheckpoint;
    return std::make_tuple(field("checkpoint_id", &C::checkpoint_id), field("run_id", &C::run_id),
                           field("conversation_id", &C::conversation_id), field("node", &C::node),
                           field("run_step", &C::run_step), field("resume", &C::resume), field("state", &C::state),
                           field("metadata", &C::metadata).defaulted().skip_if_empty());
  }
};

}  // namespace quorvantis::context

QUORVANTIS_DECLARE_RECORD(quorvantis::context::AgentRunState);
QUORVANTIS_DECLARE_RECORD(quorvantis::context::AgentResumeCursor);
QUORVANTIS_DECLARE_RECORD(quorvantis::context::AgentResumeEvidence);
QUORVANTIS_DECLARE_RECORD(quorvantis::context::AgentCheckpoint);
