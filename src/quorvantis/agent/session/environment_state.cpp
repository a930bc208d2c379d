#include "quorvantis/agent/session/environment_state.hpp"

#include <utility>

#include "quorvantis/base/expected.hpp"

namespace quorvantis::agent {

boost::asio::awaitable<std::expected<std::optional<environment::EnvironmentState>, environment::EnvironmentError>>
export_environment_state(const AgentSession& session) {
  using Result = std::expected<std::optional<environment::EnvironmentState>, environment::EnvironmentError>;
  const auto provider = session.environment_provider();
  if (!provider) co_return Result{std::nullopt};
  auto state = co_await provider->export_state();
  if (!state) co_return base::forward_error(std::move(state));
  co_return Result{std::move(*state)};
}

}  // namespace quorvantis::agent
