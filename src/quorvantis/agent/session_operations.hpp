#pragma once
// The operations on a shared session besides its runs: the state of its environment.

#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/session_runs.hpp"
#include "quorvantis/environment/error.hpp"
#include "quorvantis/environment/types.hpp"

namespace quorvantis::agent {

// Waits for the session's mutex and holds it through the provider's export, so no run changes the
// environment meanwhile; none without an environment, the provider's failure unchanged.
boost::asio::awaitable<std::expected<std::optional<environment::EnvironmentState>, environment::EnvironmentError>>
export_session_environment_state(SharedSession session);

}  // namespace quorvantis::agent
