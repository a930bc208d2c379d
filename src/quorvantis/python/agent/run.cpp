#include "quorvantis/python/agent/run.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "quorvantis/agent/session.hpp"
#include "quorvantis/python/agent/agent.hpp"
#include "quorvantis/python/agent/error_mapping.hpp"
#include "quorvantis/python/agent/run_result.hpp"
#include "quorvantis/python/runtime.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::agent {

namespace {

namespace asio = boost::asio;

using RunOutcome = std::expected<std::shared_ptr<const RunResultData>, PyFutureError>;

// The result is written as JSON here, on the runtime, so delivering it only wraps it.
asio::awaitable<RunOutcome> run_agent(quorvantis::runtime::Agent agent,
                                      std::shared_ptr<environment::EnvironmentProvider> provider,
                                      std::optional<context::SecurityConfig> security, std::string prompt) {
  quorvantis::runtime::AgentResult<quorvantis::runtime::AgentRunResult> result;
  if (provider || security) {
    quorvantis::agent::AgentSession session(std::move(agent));
    if (provider) session.set_environment(std::move(provider));
    if (security) session.context().security = std::move(*security);
    auto running = session.run(std::move(prompt));
    result = co_await std::move(running);
  } else {
    auto running = quorvantis::agent::run_without_session(std::move(agent), std::move(prompt));
    result = co_await std::move(running);
  }
  if (!result) co_return std::unexpected(from_agent_error(result.error()));
  auto data = run_result_data(*result);
  if (!data) co_return std::unexpected(data.error().to_future_error());
  co_return std::move(*data);
}

}  // namespace

Ref agent_run(Call call, std::string prompt) {
  const PyAgent& record = Boxed<PyAgent>::of(call.self);
  ModuleState& state = call.state;
  return Ref::steal(runtime::spawn_py_future(
      call.state, run_agent(record.agent, record.environment.provider, record.security, std::move(prompt)),
      [&state](std::shared_ptr<const RunResultData>&& data) { return wrap_run_result(state, std::move(data)); }));
}

}  // namespace quorvantis::python::agent
