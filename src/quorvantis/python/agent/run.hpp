#pragma once
// A run's outcome in Python. `_native.RunResult`, `_native.StreamRunResult` and
// `_native.StreamEvent` are what a run, a collected stream and one stream record look like: they
// have no constructor, and each wraps the result the engine wrote once as JSON
// (`agent::run_result_data` and its kin), so copies share it and every property read builds fresh
// Python objects. The one road to them serves every method whose awaitable resolves to one (the
// runs, the resumes after human decisions, a stream's receive and finish), `Agent.run` included.

#include <memory>
#include <string>
#include <utility>

#include "quorvantis/agent/handles/run_result_projection.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/entry.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python::agent {

using quorvantis::agent::ResultWriteError;
using quorvantis::agent::RunResultData;
using quorvantis::agent::StreamEventData;
using quorvantis::agent::StreamRunResultData;

// New Python objects over the written data (a null event: None); null with an exception set.
Ref wrap_written(ModuleState& state, std::shared_ptr<const RunResultData> data);
Ref wrap_written(ModuleState& state, std::shared_ptr<const StreamEventData> data);
Ref wrap_written(ModuleState& state, StreamRunResultData data);

// Raises a write failure as the built-in exception class it names (`exception_name`); returns null.
std::nullptr_t raise_write_error(const ResultWriteError& error);

// The future of `operation` (an engine operation, or what makes one on the runtime): its value is
// written as JSON by `write` on the runtime, so delivering it only wraps it; a failure of the run or
// of the write is mapped as every engine error is. The lock must be held; null with an exception set.
template <typename Operation, typename Write>
Ref spawn_written(ModuleState& state, Operation operation, Write write) {
  return Ref::steal(bridge::spawn_py_future(state, std::move(operation), std::move(write),
                                             [&state](auto&& data) { return wrap_written(state, std::move(data)); }));
}

template <typename Operation>
Ref spawn_run_result(ModuleState& state, Operation operation) {
  return spawn_written(state, std::move(operation),
                       [](auto&& outcome) { return quorvantis::agent::run_result_data(std::forward<decltype(outcome)>(outcome)); });
}

template <typename Operation>
Ref spawn_stream_run_result(ModuleState& state, Operation operation) {
  return spawn_written(state, std::move(operation),
                       [](auto&& outcome) {
                         return quorvantis::agent::stream_run_result_data(std::forward<decltype(outcome)>(outcome));
                       });
}

inline constexpr auto kAgentRun =
    signature("run", arg<std::string>("prompt")).noting_failures().returns("asyncio.Future[RunResult]");
inline constexpr const char* kAgentRunDoc = "Run the agent once on the prompt; resolves to a RunResult.";

// The future of the run of a clone of the definition on a session of its own.
Ref agent_run(Call call, std::string prompt);

Ref create_run_result_class(PyObject* module);
Ref create_stream_run_result_class(PyObject* module);
Ref create_stream_event_class(PyObject* module);

}  // namespace quorvantis::python::agent
