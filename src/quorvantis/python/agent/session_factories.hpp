#pragma once
// The methods of `_native.Agent` that hand its definition to a longer-lived object: `stream` (a
// live run on a session of its own), `new_session` and `session_from_state`. Each works on a clone
// of the definition and gives the session the agent's environment (or the one given) and its
// security configuration.

#include <optional>
#include <string>
#include <vector>

#include "quorvantis/python/agent/agent_session.hpp"
#include "quorvantis/python/entry.hpp"

namespace quorvantis::python::agent {

Ref start_agent_stream(Call call, std::string prompt, Ref environment, RunOptionArguments arguments);
inline constexpr auto agent_stream = stream_body<start_agent_stream>;
inline constexpr const char* kAgentStreamDoc = "Start a live run of the prompt and return its AgentStream.";

inline constexpr auto kNewSession = signature("new_session", arg<Ref>("environment", none)).noting_failures();
Ref agent_new_session(Call call, Ref environment);
inline constexpr const char* kNewSessionDoc = "Return a new AgentSession whose history carries over between runs.";

inline constexpr auto kSessionFromState =
    signature("session_from_state", arg<Ref>("state"), arg<Ref>("environment", none)).noting_failures();
Ref agent_session_from_state(Call call, Ref state, Ref environment);
inline constexpr const char* kSessionFromStateDoc = "Return an AgentSession restored from an exported state.";

}  // namespace quorvantis::python::agent
