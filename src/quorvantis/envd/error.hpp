#pragma once
// The one error of every envd operation: a kind and a message. The message is shown as it is, so
// a daemon's text reaches the user unchanged.

#include <expected>
#include <string>

#include "quorvantis/environment/error.hpp"

namespace quorvantis::envd {

class EnvdError {
 public:
  // In the protocol's order; the JSON-RPC codes and the environment kinds are matched by name.
  enum class Kind { invalid_request, access_denied, not_found, unsupported, provider_failed };

  EnvdError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static EnvdError invalid_request(std::string message) { return {Kind::invalid_request, std::move(message)}; }
  static EnvdError access_denied(std::string message) { return {Kind::access_denied, std::move(message)}; }
  static EnvdError not_found(std::string message) { return {Kind::not_found, std::move(message)}; }
  static EnvdError unsupported(std::string message) { return {Kind::unsupported, std::move(message)}; }
  static EnvdError provider_failed(std::string message) { return {Kind::provider_failed, std::move(message)}; }

  // The environment error of the same kind and message, and back.
  static EnvdError from_environment(const environment::EnvironmentError& error);
  environment::EnvironmentError to_environment() const&;
  environment::EnvironmentError to_environment() &&;

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& display() const { return message_; }

  bool operator==(const EnvdError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using EnvdResult = std::expected<T, EnvdError>;

}  // namespace quorvantis::envd
