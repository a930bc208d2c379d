#pragma once
// `Agent.run(prompt)`: one run of an agent's definition on a fresh context, awaited from Python.

#include <string>

#include "quorvantis/python/entry.hpp"

namespace quorvantis::python::agent {

inline constexpr auto kAgentRun = signature("run", arg<std::string>("prompt")).noting_failures();
inline constexpr const char* kAgentRunDoc = "Run the agent once on the prompt; resolves to a RunResult.";

// The future of the run; it starts on a clone of the definition, with the agent's environment and
// security configuration applied to a session of its own when it has either.
Ref agent_run(Call call, std::string prompt);

}  // namespace quorvantis::python::agent
