#pragma once
// The failure an agent executor reports for a checkpoint. Apart from the executor interface, so
// that the run's error names it without pulling in the run-state records.

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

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

}  // namespace quorvantis::context
