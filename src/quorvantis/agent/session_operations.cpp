#include "quorvantis/agent/session_operations.hpp"

#include <utility>

#include "quorvantis/agent/durable/session_binding.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace quorvantis::agent {

boost::asio::awaitable<std::expected<std::optional<environment::EnvironmentState>, environment::EnvironmentError>>
export_session_environment_state(SharedSession session) {
  auto guard = co_await session->lock();
  auto exporting = durable::export_environment_state(*guard);
  co_return co_await std::move(exporting);
}

}  // namespace quorvantis::agent
