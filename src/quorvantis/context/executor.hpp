#pragma once
// Where an agent hands its checkpoints: `AgentExecutor` stores them (or drops them), and says
// whether resuming after human input needs durable preparation first.

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/context/executor_error.hpp"
#include "quorvantis/context/run_state.hpp"

namespace quorvantis::context {

// An executor's answer to a checkpoint it accepted: the run goes on, or it suspends here with a
// reason (the host takes the run over from this checkpoint).
struct CheckpointOutcome {
  std::optional<std::string> suspension_reason;

  static CheckpointOutcome proceed() { return {}; }
  static CheckpointOutcome suspend(std::string reason) { return {std::move(reason)}; }
  bool suspends() const { return suspension_reason.has_value(); }

  bool operator==(const CheckpointOutcome&) const = default;
};

using CheckpointResult = std::expected<CheckpointOutcome, AgentExecutorError>;

// Shared by reference between an agent and its runs.
class AgentExecutor {
 public:
  virtual ~AgentExecutor() = default;

  // Whether resuming after human input needs durable preparation first.
  virtual bool requires_durable_hitl_preparation() const = 0;
  // Stores or drops the checkpoint, and says whether the run goes on.
  virtual boost::asio::awaitable<CheckpointResult> checkpoint(AgentCheckpoint checkpoint) = 0;
};

// Runs in process only: keeps no checkpoints and never suspends.
class DirectAgentExecutor final : public AgentExecutor {
 public:
  bool requires_durable_hitl_preparation() const override { return false; }
  boost::asio::awaitable<CheckpointResult> checkpoint(AgentCheckpoint checkpoint) override;
};

}  // namespace quorvantis::context
