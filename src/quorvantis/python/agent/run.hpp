#pragma once
// A run's outcome on its way to Python, for every method whose awaitable resolves to a `RunResult`
// (`Agent.run`, `AgentSession.run` and the resumes after human decisions), and `Agent.run` itself.

#include <string>

#include "quorvantis/agent/hitl_resolution.hpp"
#include "quorvantis/python/entry.hpp"
#include "quorvantis/python/module_state.hpp"
#include "quorvantis/runtime/agent.hpp"
#include "quorvantis/runtime/run_loop.hpp"

namespace quorvantis::python::agent {

// The future of `run`: the result, written as JSON on the runtime so delivering it only wraps it,
// or the run's failure as its mapper gives it. The lock must be held; null with an exception set.
// Made for the run errors and the HITL errors.
template <typename Error>
Ref spawn_run_result(ModuleState& state,
                     boost::asio::awaitable<std::expected<quorvantis::runtime::AgentRunResult, Error>> run);

inline constexpr auto kAgentRun = signature("run", arg<std::string>("prompt")).noting_failures();
inline constexpr const char* kAgentRunDoc = "Run the agent once on the prompt; resolves to a RunResult.";

// The future of the run of a clone of the definition on a session of its own.
Ref agent_run(Call call, std::string prompt);

}  // namespace quorvantis::python::agent
