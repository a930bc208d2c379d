#include "quorvantis/context/executor.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "quorvantis/async/block_on.hpp"

namespace quorvantis::context {
namespace {

// A store failure as a session store would report it.
struct StoreError {
  std::string display() const { return "sqlite: database is locked"; }
};

TEST(AgentExecutor, DirectExecutorAcceptsEveryCheckpoint) {
  std::shared_ptr<AgentExecutor> executor = std::make_shared<DirectAgentExecutor>();
  EXPECT_FALSE(executor->requires_durable_hitl_preparation());
  AgentRunState state;
  state.message_history.push_back(model::ModelResponse::text("hi"));
  for (auto node : {core::AgentExecutionNode::run_start, core::AgentExecutionNode::run_failed}) {
    auto result = async::block_on(executor->checkpoint(AgentCheckpoint::create(node, state)));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->suspends());
  }
}

TEST(AgentExecutor, ErrorDisplay) {
  EXPECT_EQ(AgentExecutorError("boom").display(), "executor failed: boom");
  const auto from_store = AgentExecutorError::from_error(StoreError{});
  EXPECT_EQ(from_store.message(), "sqlite: database is locked");
  EXPECT_EQ(from_store.display(), "executor failed: sqlite: database is locked");
}

}  // namespace
}  // namespace quorvantis::context
