#include "quorvantis/python/agent/agent_session.hpp"

#include <expected>
#include <string>
#include <utility>

#include "quorvantis/python/agent/error_mapping.hpp"
#include "quorvantis/python/agent/run_result.hpp"
#include "quorvantis/python/environment/environment_provider.hpp"
#include "quorvantis/python/runtime.hpp"
#include "quorvantis/python/type_builder.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace quorvantis::python::agent {

namespace {

namespace asio = boost::asio;
using quorvantis::runtime::AgentRunResult;

using BoxedSession = Boxed<PySession>;

Ref session_busy() { return raise(PyExc_RuntimeError, "{}", kSessionBusy); }

using RunOutcome = std::expected<std::shared_ptr<const RunResultData>, PyFutureError>;

// Gives the session's lock back before the lease, as every operation does.
asio::awaitable<RunOutcome> run_in_session(SharedSession session, LeasePtr lease, std::string prompt) {
  std::optional<std::expected<AgentRunResult, quorvantis::runtime::AgentError>> outcome;
  {
    auto guard = co_await session->lock();
    auto run = guard->run(std::move(prompt));
    outcome = co_await std::move(run);
  }
  lease->release();
  if (!*outcome) co_return std::unexpected(from_agent_error(outcome->error()));
  auto data = run_result_data(**outcome);
  if (!data) co_return std::unexpected(data.error().to_future_error());
  co_return std::move(*data);
}

constexpr auto kRun = signature("run", arg<std::string>("prompt")).noting_failures();
Ref run(Call call, std::string prompt) {
  const PySession& self = BoxedSession::of(call.self);
  auto lease = PySessionOperationLease::acquire(self.leases);
  if (!lease) return session_busy();
  ModuleState& state = call.state;
  // Should the bridge fail, the unstarted task is dropped with its lease.
  return Ref::steal(runtime::spawn_py_future(call.state, run_in_session(self.session, std::move(lease), std::move(prompt)),
                                             [&state](std::shared_ptr<const RunResultData>&& data) {
                                               return wrap_run_result(state, std::move(data));
                                             }));
}

Ref start_stream(Call call, std::string prompt, Ref environment, RunOptionArguments arguments) {
  const PySession& self = BoxedSession::of(call.self);
  const auto operation_id = self.leases->next_operation_id();
  // Every failure from here on drops the lease, which gives the session back.
  auto lease = PySessionOperationLease::acquire(self.leases, true, operation_id);
  if (!lease) return session_busy();
  auto options = py_run_options(call.state, arguments);
  if (!options) return nullptr;
  auto session = self.session->try_lock();
  if (!session) return session_busy();
  std::shared_ptr<environment::EnvironmentProvider> provider;
  if (!extract_environment_provider(call.state, environment.get(), provider)) return nullptr;
  if (provider) (*session)->set_environment(std::move(provider));
  auto handle = start_session_stream(**session, std::move(prompt), std::move(*options));
  if (!handle) return nullptr;
  lease->fill_active_control(handle->control_handle());
  return wrap_agent_stream(call.state, std::move(*handle), self.session, std::move(lease));
}

}  // namespace

std::optional<quorvantis::agent::AgentStreamHandle> start_session_stream(const quorvantis::agent::AgentSession& session,
                                                                         std::string prompt,
                                                                         quorvantis::agent::AgentRunOptions options) {
  if (!runtime::shared_runtime()) return std::nullopt;
  return session.stream_with_run_and_stream_options(std::move(prompt), std::move(options), kPythonStreamOptions);
}

Ref wrap_agent_session(ModuleState& state, quorvantis::agent::AgentSession session) {
  return BoxedSession::create(state.type(ClassSlot::agent_session),
                              PySession{std::make_shared<SessionCell>(std::move(session)),
                                        std::make_shared<SessionLeaseState>()});
}

Ref create_agent_session_class(PyObject* module) {
  return TypeBuilder("quorvantis._native.AgentSession", "Python wrapper around a stateful Quorvantis agent session.")
      .holds<PySession>()
      .method<kRun, run>("Run a prompt in the session; resolves to a RunResult.")
      .method<kStreamSignature, stream_body<start_stream>>("Start a live run of a prompt in the session and return its AgentStream.")
      .build(module, ClassSlot::agent_session);
}

}  // namespace quorvantis::python::agent
