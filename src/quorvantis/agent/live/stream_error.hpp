#pragma once
// `AgentStreamError`: how a live run fails as its holder sees it, and `AgentControlError`: why a
// control submission to a live run is refused.

#include <cstdint>
#include <string>
#include <variant>

#include "quorvantis/runtime/definition/agent_error.hpp"

namespace quorvantis::agent {

class AgentStreamError {
 public:
  enum class Kind : std::uint8_t { runtime_unavailable, interrupted, task_failed, agent };

  static AgentStreamError runtime_unavailable(std::string text) { return {Kind::runtime_unavailable, std::move(text)}; }
  static AgentStreamError interrupted(std::string reason) { return {Kind::interrupted, std::move(reason)}; }
  static AgentStreamError task_failed(std::string text) { return {Kind::task_failed, std::move(text)}; }
  static AgentStreamError agent(runtime::AgentError error) { return AgentStreamError(std::move(error)); }

  Kind kind() const { return kind_; }
  // The text of the first three kinds (the interrupt's reason for `interrupted`).
  const std::string& text() const { return text_; }
  // Set for `agent` only.
  const runtime::AgentError* agent_error() const { return std::get_if<runtime::AgentError>(&error_); }

  std::string display() const;
  std::string public_message() const;

 private:
  AgentStreamError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  explicit AgentStreamError(runtime::AgentError error) : kind_(Kind::agent), error_(std::move(error)) {}

  Kind kind_;
  std::string text_;
  std::variant<std::monostate, runtime::AgentError> error_;
};

class AgentControlError {
 public:
  enum class Kind : std::uint8_t {
    already_completed,
    detached,
    no_active_run,
    receiver_closed,
    unsupported_operation,
    steering_id_reused,
  };

  static AgentControlError already_completed() { return {Kind::already_completed, {}}; }
  static AgentControlError detached() { return {Kind::detached, {}}; }
  static AgentControlError no_active_run() { return {Kind::no_active_run, {}}; }
  static AgentControlError receiver_closed() { return {Kind::receiver_closed, {}}; }
  static AgentControlError unsupported_operation(std::string operation) {
    return {Kind::unsupported_operation, std::move(operation)};
  }
  // A steering id answers one text only: new guidance under a used id would be reported queued and
  // never sent.
  static AgentControlError steering_id_reused(std::string id) { return {Kind::steering_id_reused, std::move(id)}; }

  Kind kind() const { return kind_; }
  // The operation of `unsupported_operation`, the id of `steering_id_reused`.
  const std::string& operation() const { return operation_; }
  std::string display() const;

  bool operator==(const AgentControlError&) const = default;

 private:
  AgentControlError(Kind kind, std::string operation) : kind_(kind), operation_(std::move(operation)) {}
  Kind kind_;
  std::string operation_;
};

}  // namespace quorvantis::agent
