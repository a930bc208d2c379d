#include "quorvantis/python/agent/run.hpp"

#include <expected>
#include <memory>
#include <utility>

#include "quorvantis/agent/session_runs.hpp"
#include "quorvantis/python/agent/agent.hpp"
#include "quorvantis/python/agent/error_mapping.hpp"
#include "quorvantis/python/agent/run_result.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/type_builder.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace quorvantis::python::agent {

using quorvantis::runtime::AgentRunResult;

template <typename Error>
Ref spawn_run_result(ModuleState& state, boost::asio::awaitable<std::expected<AgentRunResult, Error>> run) {
  return Ref::steal(bridge::spawn_py_future(
      state, std::move(run), [](AgentRunResult&& result) { return run_result_data(result); },
      [&state](std::shared_ptr<const RunResultData>&& data) { return wrap_run_result(state, std::move(data)); }));
}

template Ref spawn_run_result(ModuleState&, quorvantis::runtime::AgentTask<AgentRunResult>);
template Ref spawn_run_result(ModuleState&, quorvantis::agent::AgentHitlTask<AgentRunResult>);

Ref agent_run(Call call, std::string prompt) {
  const PyAgent& record = Boxed<PyAgent>::of(call.self);
  return spawn_run_result(call.state, quorvantis::agent::run_agent(record.agent, record.session_settings(),
                                                                   std::move(prompt)));
}

}  // namespace quorvantis::python::agent
