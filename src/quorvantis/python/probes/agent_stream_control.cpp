// A probe for the stream methods that need a session: a live stream bound to none, as a durable
// runtime's stream is, over a run of the given agent.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/agent/session/session.hpp"
#include "quorvantis/python/agent/agent.hpp"
#include "quorvantis/python/agent/agent_session.hpp"
#include "quorvantis/python/agent/agent_stream.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/probes/probes_testing.hpp"

namespace quorvantis::python::testing {
namespace {

constexpr auto kUnboundStream = signature("unbound_stream", arg<Ref>("agent"), arg<std::string>("prompt"));

Ref unbound_stream(Call call, Ref agent, std::string prompt) {
  const agent::PyAgent* record = agent::py_agent_of(call.state, agent.get());
  if (!record) return raise(PyExc_TypeError, "agent must be an Agent");
  const quorvantis::agent::AgentSession session(record->agent);
  if (!bridge::shared_runtime()) return nullptr;
  auto handle = session.stream_with_run_and_stream_options(std::move(prompt), {}, agent::kPythonStreamOptions);
  return agent::wrap_agent_stream(call.state, quorvantis::agent::SessionStream(std::move(handle), nullptr, nullptr));
}

}  // namespace

std::vector<FunctionDef> agent_stream_control_functions() {
  return {
      function<kUnboundStream, unbound_stream>("A live stream of the agent's run on the prompt, bound to no session."),
  };
}

}  // namespace quorvantis::python::testing
