#pragma once
// The state of the environment attached to an agent's session, as an awaitable method of the
// agent classes delivers it (`AgentSession` and `AgentRuntime` alike).

#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/session.hpp"
#include "quorvantis/environment/types.hpp"
#include "quorvantis/python/future_error.hpp"

namespace quorvantis::python::agent {

using EnvironmentExport = std::expected<std::optional<environment::EnvironmentState>, PyFutureError>;

// None without an environment; a provider failure as `StateError` with its display text. The
// caller keeps `session` (and its lock) until the export is over.
boost::asio::awaitable<EnvironmentExport> export_session_environment(const quorvantis::agent::AgentSession& session);

}  // namespace quorvantis::python::agent
