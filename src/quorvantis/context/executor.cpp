#include "quorvantis/context/executor.hpp"

namespace quorvantis::context {

boost::asio::awaitable<CheckpointResult> DirectAgentExecutor::checkpoint(AgentCheckpoint /*checkpoint*/) {
  co_return CheckpointOutcome::proceed();
}

}  // namespace quorvantis::context
