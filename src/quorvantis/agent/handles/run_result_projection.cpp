#include "quorvantis/agent/handles/run_result_projection.hpp"

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/enum_to_string.hpp>
#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/session/approval.hpp"

namespace quorvantis::agent {

namespace {

using PendingId = std::string (*)(std::string_view run_id, std::string_view tool_call_id);

base::Json pending_list(const std::vector<model::ToolReturnPart>& parts, PendingId id_for, std::string_view id_key,
                        const std::string& run_id) {
  base::Json list = base::Json::array();
  for (const model::ToolReturnPart& part : parts) {
    list.push_back(pending_tool_return_projection(part, id_key, id_for(run_id, part.tool_call_id)));
  }
  return list;
}

constexpr const char* kSerializationFailed = "serialization failed: {}";
constexpr const char* kRecordFailed = "failed to serialize stream record: {}";

}  // namespace

RunResultProjection RunResultProjection::of(const runtime::AgentRunResult& result) {
  const context::AgentRunState& state = result.state;
  const std::string& run_id = state.run_id.str();
  RunResultProjection shown;
  shown.status = boost::describe::enum_to_string(state.status, "starting");
  shown.pending_approvals =
      pending_list(state.pending_approval_tool_returns, session::approval_id_for, "approval_id", run_id);
  shown.pending_deferred = pending_list(state.deferred_tool_returns, session::deferred_id_for, "deferred_id", run_id);
  shown.needs_approval = !shown.pending_approvals.empty() || !shown.pending_deferred.empty();
  shown.is_waiting = state.status == core::RunLifecycle::waiting || shown.needs_approval;
  return shown;
}

base::Json pending_tool_return_projection(const model::ToolReturnPart& part, std::string_view id_key, std::string id) {
  base::Json json = base::to_json(part);
  if (!json.is_object()) return json;
  json[std::string(id_key)] = std::move(id);
  if (!json.contains("tool_name")) json["tool_name"] = part.name;
  return json;
}

ResultWriteError::ResultWriteError(Kind kind, std::string_view writer_error)
    : kind_(kind),
      message_(kind == Kind::record ? fmt::format(kRecordFailed, writer_error)
                                    : fmt::format(kSerializationFailed, writer_error)) {}

Written<base::Json> RunResultData::raw_state() const {
  try {
    return base::to_json(state);
  } catch (const std::exception& error) {
    return std::unexpected(ResultWriteError(ResultWriteError::Kind::result, error.what()));
  }
}

Written<std::shared_ptr<const RunResultData>> run_result_data(runtime::AgentRunResult result) {
  auto data = std::make_shared<RunResultData>();
  try {
    data->shown = RunResultProjection::of(result);
  } catch (const std::exception& error) {
    return std::unexpected(ResultWriteError(ResultWriteError::Kind::result, error.what()));
  }
  data->message_history = std::move(result.message_history);
  data->output = std::move(result.output);
  data->structured_output = std::move(result.structured_output);
  data->state = std::move(result.state);
  return data;
}

Written<std::shared_ptr<const RunResultData>> run_result_data(const AgentStreamResult& result) {
  return run_result_data(result.result);
}

Written<std::shared_ptr<const RunResultData>> run_result_data(AgentStreamResult&& result) {
  return run_result_data(std::move(result.result));
}

Written<std::shared_ptr<const RunResultData>> run_result_data(const AgentLiveStreamResult& result) {
  return run_result_data(result.stream_result.result);
}

Written<std::shared_ptr<const RunResultData>> run_result_data(AgentLiveStreamResult&& result) {
  return run_result_data(std::move(result.stream_result.result));
}

Written<std::shared_ptr<const StreamEventData>> stream_event_data(const stream::AgentStreamRecord& record) {
  auto data = std::make_shared<StreamEventData>();
  data->kind = std::visit([](const auto& event) { return std::string(std::remove_cvref_t<decltype(event)>::kKind); },
                          record.event);
  try {
    data->raw = record.to_raw_json();
  } catch (const std::exception& error) {
    return std::unexpected(ResultWriteError(ResultWriteError::Kind::record, error.what()));
  }
  return data;
}

Written<std::shared_ptr<const StreamEventData>> stream_event_data(
    const std::optional<stream::AgentStreamRecord>& record) {
  if (!record) return nullptr;
  return stream_event_data(*record);
}

namespace {

Written<std::vector<std::shared_ptr<const StreamEventData>>> stream_events_data(const runtime::StreamRecords& records) {
  std::vector<std::shared_ptr<const StreamEventData>> events;
  events.reserve(records.size());
  for (const stream::AgentStreamRecord& record : records) {
    auto event = stream_event_data(record);
    if (!event) return base::forward_error(std::move(event));
    events.push_back(std::move(*event));
  }
  return events;
}

// The records are written before the result, which `result` gives as it is given.
template <class Result>
Written<StreamRunResultData> stream_run_result_data_of(const runtime::StreamRecords& records, Result&& result) {
  auto events = stream_events_data(records);
  if (!events) return base::forward_error(std::move(events));
  auto run_result = run_result_data(std::forward<Result>(result));
  if (!run_result) return base::forward_error(std::move(run_result));
  return StreamRunResultData{std::move(*run_result), std::move(*events)};
}

}  // namespace

Written<StreamRunResultData> stream_run_result_data(const AgentStreamResult& result) {
  return stream_run_result_data_of(result.records, result.result);
}

Written<StreamRunResultData> stream_run_result_data(AgentStreamResult&& result) {
  return stream_run_result_data_of(result.records, std::move(result.result));
}

Written<StreamRunResultData> stream_run_result_data(const AgentLiveStreamResult& result) {
  return stream_run_result_data(result.stream_result);
}

Written<StreamRunResultData> stream_run_result_data(AgentLiveStreamResult&& result) {
  return stream_run_result_data(std::move(result.stream_result));
}

}  // namespace quorvantis::agent
