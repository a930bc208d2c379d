#pragma once
// What a run's result shows its caller beside the run state: the status by name, the tool returns
// waiting for the caller under the ids the resumes take ("approval_{run_id}_{tool_call_id}",
// "deferred_{run_id}_{tool_call_id}"), and whether the run waits. And the written results: a run's
// result, a stream record and a collected stream as JSON, written once so every reader shares them.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/agent/live/stream.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/runtime/run_loop.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::agent {

struct RunResultProjection {
  // "starting", "running", "waiting", "completed", "failed" or "cancelled".
  std::string_view status;
  // Arrays of the pending tool returns, each with its "approval_id" or "deferred_id" and its
  // "tool_name".
  base::Json pending_approvals = base::Json::array();
  base::Json pending_deferred = base::Json::array();
  // Approvals or deferred calls are pending.
  bool needs_approval = false;
  // The run waits, or has something pending.
  bool is_waiting = false;

  // Throws what the record codec throws for a tool return it cannot write.
  static RunResultProjection of(const runtime::AgentRunResult& result);
};

// The pending tool return as the lists show it: its JSON with `id_key` set to `id` and "tool_name"
// added when absent.
base::Json pending_tool_return_projection(const model::ToolReturnPart& part, std::string_view id_key, std::string id);

// Why a result could not be written as JSON: a run's result ("serialization failed: {}", raised as
// ValueError) or a stream record ("failed to serialize stream record: {}", raised as RuntimeError),
// with the writer's own text.
class ResultWriteError {
 public:
  enum class Kind : std::uint8_t { result, record };

  ResultWriteError(Kind kind, std::string_view writer_error);

  Kind kind() const { return kind_; }
  const std::string& display() const { return message_; }
  // The Python exception class it is raised as.
  std::string_view exception_name() const { return kind_ == Kind::record ? "RuntimeError" : "ValueError"; }

 private:
  Kind kind_;
  std::string message_;
};

template <typename T>
using Written = std::expected<T, ResultWriteError>;

// A run's result as its readers see it. The history and the final run state are kept as records
// and written only when read: most callers read neither, and both grow with the whole session.
struct RunResultData {
  std::string output;
  RunResultProjection shown;
  model::MessageHistory message_history;
  context::AgentRunState state;
  std::optional<base::Json> structured_output;

  Written<base::Json> raw_state() const;
};

struct StreamEventData {
  std::string kind;
  // {"sequence", "event", "source"?}
  base::Json raw;
};

struct StreamRunResultData {
  std::shared_ptr<const RunResultData> result;
  std::vector<std::shared_ptr<const StreamEventData>> events;
};

// The writers, for a run's result however it ended up (alone, collected with its records, or with
// the live run's context), and for a record (none at the end of a stream: null). A result given up
// by its caller is moved in: its history and final state grow with the whole session.
Written<std::shared_ptr<const RunResultData>> run_result_data(runtime::AgentRunResult result);
Written<std::shared_ptr<const RunResultData>> run_result_data(const AgentStreamResult& result);
Written<std::shared_ptr<const RunResultData>> run_result_data(AgentStreamResult&& result);
Written<std::shared_ptr<const RunResultData>> run_result_data(const AgentLiveStreamResult& result);
Written<std::shared_ptr<const RunResultData>> run_result_data(AgentLiveStreamResult&& result);
Written<std::shared_ptr<const StreamEventData>> stream_event_data(const stream::AgentStreamRecord& record);
Written<std::shared_ptr<const StreamEventData>> stream_event_data(
    const std::optional<stream::AgentStreamRecord>& record);
// The records are written first: a record that cannot be written fails it before the result is.
Written<StreamRunResultData> stream_run_result_data(const AgentStreamResult& result);
Written<StreamRunResultData> stream_run_result_data(AgentStreamResult&& result);
Written<StreamRunResultData> stream_run_result_data(const AgentLiveStreamResult& result);
Written<StreamRunResultData> stream_run_result_data(AgentLiveStreamResult&& result);

}  // namespace quorvantis::agent
