#include "quorvantis/context/executor.hpp"

namespace quorvantis::context {

boost::asio::awaitable<std::expected<void, AgentExecutorError>> DirectAgentExecutor::checkpoint(
    AgentCheckpoint /*checkpoint*/) {
  co_return std::expected<void, AgentExecutorError>{};
}

}  // namespace quorvantis::context
