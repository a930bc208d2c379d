#pragma once
// The one error of every environment operation: a kind and a message, shown behind a fixed prefix.

#include <expected>
#include <string>
#include <string_view>

#include "quorvantis/base/poisonable_mutex.hpp"

namespace quorvantis::environment {

class EnvironmentError {
 public:
  enum class Kind { access_denied, not_found, invalid_request, unsupported, provider_failed };

  EnvironmentError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static EnvironmentError access_denied(std::string message) { return {Kind::access_denied, std::move(message)}; }
  static EnvironmentError not_found(std::string message) { return {Kind::not_found, std::move(message)}; }
  static EnvironmentError invalid_request(std::string message) {
    return {Kind::invalid_request, std::move(message)};
  }
  static EnvironmentError unsupported(std::string message) { return {Kind::unsupported, std::move(message)}; }
  static EnvironmentError provider_failed(std::string message) {
    return {Kind::provider_failed, std::move(message)};
  }
  // "provider {id} does not support {facility}": what a provider answers for an operation it lacks.
  static EnvironmentError unsupported_by(std::string_view provider_id, std::string_view facility);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The kind's prefix followed by the message.
  std::string display() const;

  bool operator==(const EnvironmentError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using EnvironmentResult = std::expected<T, EnvironmentError>;

// An operation's failed result: `return fail(EnvironmentError::not_found(...))`.
inline std::unexpected<EnvironmentError> fail(EnvironmentError error) {
  return std::unexpected(std::move(error));
}

// The failed result of a request refused as malformed.
inline std::unexpected<EnvironmentError> invalid(std::string message) {
  return fail(EnvironmentError::invalid_request(std::move(message)));
}

// The message of an operation that met a lock abandoned by a failed task.
inline constexpr std::string_view kPoisonedLockMessage = base::kPoisonedLockMessage;

// The cell's guard, or ProviderFailed with the poisoned-lock message.
template <class T>
EnvironmentResult<typename base::PoisonableMutex<T>::Guard> lock_or_poisoned(base::PoisonableMutex<T>& cell) {
  auto guard = cell.lock();
  if (!guard) return std::unexpected(EnvironmentError::provider_failed(std::string(kPoisonedLockMessage)));
  return std::move(*guard);
}

}  // namespace quorvantis::environment
