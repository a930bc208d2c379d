#include "quorvantis/python/agent/environment_export.hpp"

#include <utility>

#include "quorvantis/agent/durable/session_binding.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace quorvantis::python::agent {

boost::asio::awaitable<EnvironmentExport> export_session_environment(const quorvantis::agent::AgentSession& session) {
  auto exporting = quorvantis::agent::durable::export_environment_state(session);
  auto exported = co_await std::move(exporting);
  if (!exported) {
    co_return std::unexpected(PyFutureError(PyFutureError::Kind::state, exported.error().display()));
  }
  co_return std::move(*exported);
}

}  // namespace quorvantis::python::agent
