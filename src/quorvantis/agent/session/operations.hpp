#pragma once
// The operations on a shared session besides its runs: its state, metadata, environment and
// message bus. Each synchronous one takes the session's lease first, then tries the session's
// mutex; neither is ever waited for, since a run holds the mutex throughout and the thread asking
// may be one that run needs before it can let go. The mutex goes back before the lease.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/session/runs.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/context/message_bus.hpp"
#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/environment/error.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/environment/types.hpp"

namespace quorvantis::agent {

inline constexpr std::string_view kEnvironmentNone = "environment must not be None";

// Why an operation was refused: the session is busy ("session is busy"), or an argument it cannot
// take (an export mode other than "curated" or "full", no environment), raised as ValueError.
class SessionOperationError {
 public:
  enum class Kind : std::uint8_t { busy, invalid_argument };

  static SessionOperationError busy() { return {Kind::busy, std::string(kSessionBusy)}; }
  static SessionOperationError unsupported_export_mode(std::string_view mode);
  static SessionOperationError environment_none() { return {Kind::invalid_argument, std::string(kEnvironmentNone)}; }

  Kind kind() const { return kind_; }
  const std::string& display() const { return message_; }

 private:
  SessionOperationError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

template <typename T>
using SessionOperationResult = std::expected<T, SessionOperationError>;

// One operation under the lease it took when it began; an argument that needs no session is
// converted between `begin` and the step, so a busy session is reported before a bad argument.
// Every step but `export_environment_state` then tries the mutex.
class SessionOperation {
 public:
  static SessionOperationResult<SessionOperation> begin(const LeasedSession& session);

  // `mode` "curated" (or none: the default sections) or "full" (every optional section), compared
  // exactly; checked once the session is held.
  SessionOperationResult<context::ResumableState> export_state(std::optional<std::string_view> mode) &&;
  // Under the lease although it changes no run: a live stream runs on its own copy of the context
  // and writes it back at its end, so a value set meanwhile would be reported stored and then lost.
  SessionOperationResult<void> set_metadata(std::string key, base::Json value) &&;
  // For the later runs and streams; none is refused.
  SessionOperationResult<void> set_environment(std::shared_ptr<environment::EnvironmentProvider> provider) &&;
  // The message as stored: one sent before under the same id is returned as it was first stored.
  SessionOperationResult<context::BusMessage> send_message(context::BusMessage message) &&;
  // The subscriber is the session's own agent when none is given.
  SessionOperationResult<std::vector<context::BusMessage>> peek_messages(std::optional<std::string> subscriber) &&;
  // An id that never subscribed is subscribed at the end of the bus.
  SessionOperationResult<std::vector<context::BusMessage>> consume_messages(std::optional<std::string> subscriber) &&;
  SessionOperationResult<void> subscribe(std::optional<std::string> subscriber) &&;
  SessionOperationResult<void> unsubscribe(std::optional<std::string> subscriber) &&;
  // The lease was only a busy check: the export runs without it once this operation is dropped.
  boost::asio::awaitable<std::expected<std::optional<environment::EnvironmentState>, environment::EnvironmentError>>
  export_environment_state() &&;

 private:
  SessionOperation(SharedSession session, LeasePtr lease) : session_(std::move(session)), lease_(std::move(lease)) {}
  // `body(session)` under the mutex, tried; the guard goes before the lease.
  template <typename Body>
  auto with_session(Body body) &&;

  SharedSession session_;
  LeasePtr lease_;
};

// The metadata of the session's context, under the mutex alone (tried): it meets a live stream,
// which works on its own copy, but not a run.
SessionOperationResult<base::JsonObject> session_metadata(const LeasedSession& session);

// Waits for the session's mutex and holds it through the provider's export, so no run changes the
// environment meanwhile; none without an environment, the provider's failure unchanged.
boost::asio::awaitable<std::expected<std::optional<environment::EnvironmentState>, environment::EnvironmentError>>
export_session_environment_state(SharedSession session);

}  // namespace quorvantis::agent
