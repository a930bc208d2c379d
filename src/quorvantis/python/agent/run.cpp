#include "quorvantis/python/agent/run.hpp"

#include <expected>
#include <memory>
#include <utility>

#include "quorvantis/agent/session_runs.hpp"
#include "quorvantis/python/agent/agent.hpp"
#include "quorvantis/python/agent/error_mapping.hpp"
#include "quorvantis/python/agent/run_result.hpp"
#include "quorvantis/python/runtime.hpp"
#include "quorvantis/python/type_builder.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace quorvantis::python::agent {

namespace {

namespace asio = boost::asio;
using quorvantis::runtime::AgentRunResult;

using RunOutcome = std::expected<std::shared_ptr<const RunResultData>, PyFutureError>;

PyFutureError to_py(const quorvantis::runtime::AgentError& error) { return from_agent_error(error); }
PyFutureError to_py(const quorvantis::agent::AgentHitlError& error) { return hitl_error_to_py(error); }

template <typename Error>
asio::awaitable<RunOutcome> written(asio::awaitable<std::expected<AgentRunResult, Error>> run) {
  auto result = co_await std::move(run);
  if (!result) co_return std::unexpected(to_py(result.error()));
  auto data = run_result_data(*result);
  if (!data) co_return std::unexpected(data.error().to_future_error());
  co_return std::move(*data);
}

template <typename Error>
Ref spawn_written(ModuleState& state, asio::awaitable<std::expected<AgentRunResult, Error>> run) {
  return Ref::steal(runtime::spawn_py_future(
      state, written(std::move(run)),
      [&state](std::shared_ptr<const RunResultData>&& data) { return wrap_run_result(state, std::move(data)); }));
}

}  // namespace

Ref spawn_run_result(ModuleState& state, quorvantis::runtime::AgentTask<AgentRunResult> run) {
  return spawn_written(state, std::move(run));
}

Ref spawn_run_result(ModuleState& state, quorvantis::agent::AgentHitlTask<AgentRunResult> run) {
  return spawn_written(state, std::move(run));
}

Ref agent_run(Call call, std::string prompt) {
  const PyAgent& record = Boxed<PyAgent>::of(call.self);
  return spawn_run_result(call.state, quorvantis::agent::run_agent(record.agent, record.session_settings(),
                                                                   std::move(prompt)));
}

}  // namespace quorvantis::python::agent
