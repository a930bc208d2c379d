#pragma once
// A run's outcome on its way to Python, the one road of every method whose awaitable resolves to a
// `RunResult` or `StreamRunResult` (the runs, the resumes after human decisions, a stream's finish),
// and `Agent.run` itself.

#include <string>
#include <utility>

#include "quorvantis/agent/run_result_projection.hpp"
#include "quorvantis/python/agent/error_mapping.hpp"
#include "quorvantis/python/agent/run_result.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/entry.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python::agent {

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
                       [](const auto& outcome) { return quorvantis::agent::run_result_data(outcome); });
}

template <typename Operation>
Ref spawn_stream_run_result(ModuleState& state, Operation operation) {
  return spawn_written(state, std::move(operation),
                       [](const auto& outcome) { return quorvantis::agent::stream_run_result_data(outcome); });
}

inline constexpr auto kAgentRun = signature("run", arg<std::string>("prompt")).noting_failures();
inline constexpr const char* kAgentRunDoc = "Run the agent once on the prompt; resolves to a RunResult.";

// The future of the run of a clone of the definition on a session of its own.
Ref agent_run(Call call, std::string prompt);

}  // namespace quorvantis::python::agent
