#pragma once
// The state of the environment a session has attached, as its provider exports it.

#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/session/session.hpp"
#include "quorvantis/environment/error.hpp"
#include "quorvantis/environment/types.hpp"

namespace quorvantis::agent {

// None without an attached environment; the provider's failure unchanged.
boost::asio::awaitable<std::expected<std::optional<environment::EnvironmentState>, environment::EnvironmentError>>
export_environment_state(const AgentSession& session);

}  // namespace quorvantis::agent
