#pragma once
// `_native.RunResult`, `_native.StreamRunResult` and `_native.StreamEvent`: what a run, a collected
// stream and one stream record look like from Python. They have no constructor; each is built once
// from its native value and keeps its JSON as a shared immutable value, so copies share it and
// every property read builds fresh Python objects. The final run state alone is kept as the native
// record and written when `raw_state` is read: most callers never read it, and it repeats the whole
// history.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/agent/live_stream.hpp"
#include "quorvantis/agent/run_result_projection.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/future_error.hpp"
#include "quorvantis/python/module_state.hpp"
#include "quorvantis/runtime/run_loop.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::python::agent {

struct RunResultData {
  std::string output;
  quorvantis::agent::RunResultProjection shown;
  base::Json messages;
  context::AgentRunState state;
  std::optional<base::Json> structured_output;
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

// Why a result could not be written as JSON: the Python exception it is raised as.
struct ResultWriteError {
  PyObject* type;  // PyExc_ValueError or PyExc_RuntimeError
  std::string message;

  // Raises it; returns null.
  std::nullptr_t raise() const;
};

// As an awaitable's error: the generic kind with "ValueError: …" (or "RuntimeError: …").
PyFutureError to_future_error(const ResultWriteError& error);

// These writers run without the interpreter lock, so an awaitable builds its result before it
// takes the lock to deliver. ValueError "serialization failed: {}" for a result;
// RuntimeError "failed to serialize stream record: {}" for a record, which a stream result checks
// before its result.
std::expected<std::shared_ptr<const RunResultData>, ResultWriteError> run_result_data(
    const quorvantis::runtime::AgentRunResult& result);
std::expected<std::shared_ptr<const StreamEventData>, ResultWriteError> stream_event_data(
    const stream::AgentStreamRecord& record);
std::expected<StreamRunResultData, ResultWriteError> stream_run_result_data(
    const quorvantis::agent::AgentStreamResult& result);

// New Python objects over the shared data; null with an exception set.
Ref wrap_run_result(ModuleState& state, std::shared_ptr<const RunResultData> data);
Ref wrap_stream_event(ModuleState& state, std::shared_ptr<const StreamEventData> data);
Ref wrap_stream_run_result(ModuleState& state, StreamRunResultData data);

Ref create_run_result_class(PyObject* module);
Ref create_stream_run_result_class(PyObject* module);
Ref create_stream_event_class(PyObject* module);

}  // namespace quorvantis::python::agent
