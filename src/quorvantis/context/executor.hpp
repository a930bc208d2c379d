#pragma once
// Where an agent hands its checkpoints: `AgentExecutor` stores them (or drops them), and says
// whether resuming after human input needs durable preparation first.

#include <concepts>
#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/context/run_state.hpp"

namespace quorvantis::context {

class AgentExecutorError {
 public:
  static constexpr std::string_view kDisplayPrefix = "executor failed: ";

  explicit AgentExecutorError(std::string message) : message_(std::move(message)) {}
  // Carries the display text of another component's error (a session store's, say).
  template <class E>
    requires requires(const E& e) {
      { e.display() } -> std::convertible_to<std::string>;
    }
  static AgentExecutorError from_error(const E& error) {
    return AgentExecutorError(std::string(error.display()));
  }

  const std::string& message() const { return message_; }
  // "executor failed: " followed by the message.
  std::string display() const { return std::string(kDisplayPrefix) + message_; }

  bool operator==(const AgentExecutorError&) const = default;

 private:
  std::string message_;
};

// Shared by reference between an agent and its runs.
class AgentExecutor {
 public:
  virtual ~AgentExecutor() = default;

  // Whether resuming after human input needs durable preparation first.
  virtual bool requires_durable_hitl_preparation() const = 0;
  // Stores or drops the checkpoint.
  virtual boost::asio::awaitable<std::expected<void, AgentExecutorError>> checkpoint(AgentCheckpoint checkpoint) = 0;
};

// Runs in process only: keeps no checkpoints.
class DirectAgentExecutor final : public AgentExecutor {
 public:
  bool requires_durable_hitl_preparation() const override { return false; }
  boost::asio::awaitable<std::expected<void, AgentExecutorError>> checkpoint(AgentCheckpoint checkpoint) override;
};

}  // namespace quorvantis::context
