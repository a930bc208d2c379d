#include "quorvantis/python/agent/run.hpp"

#include <utility>

#include "quorvantis/agent/session_runs.hpp"
#include "quorvantis/python/agent/agent.hpp"
#include "quorvantis/python/type_builder.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace quorvantis::python::agent {

Ref agent_run(Call call, std::string prompt) {
  const PyAgent& record = Boxed<PyAgent>::of(call.self);
  return spawn_run_result(call.state, quorvantis::agent::run_agent(record.agent, record.session_settings(),
                                                                   std::move(prompt)));
}

}  // namespace quorvantis::python::agent
