#include "quorvantis/agent/session/operations.hpp"

#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/agent/session/environment_state.hpp"
#include "quorvantis/base/expected.hpp"

namespace quorvantis::agent {

namespace {

constexpr const char* kUnsupportedExportMode = "unsupported export mode: {}";

std::string subscriber_or_agent(const AgentSession& session, std::optional<std::string> subscriber) {
  return subscriber ? std::move(*subscriber) : session.context().agent_id.str();
}

}  // namespace

SessionOperationError SessionOperationError::unsupported_export_mode(std::string_view mode) {
  return {Kind::invalid_argument, fmt::format(kUnsupportedExportMode, mode)};
}

SessionOperationResult<SessionOperation> SessionOperation::begin(const LeasedSession& session) {
  auto lease = session.take_lease();
  if (!lease) return std::unexpected(SessionOperationError::busy());
  return SessionOperation(session.session, std::move(lease));
}

template <typename Body>
auto SessionOperation::with_session(Body body) && {
  using Result = SessionOperationResult<std::invoke_result_t<Body&, AgentSession&>>;
  auto guard = session_->try_lock();
  if (!guard) return Result(std::unexpect, SessionOperationError::busy());
  SessionAccess held{std::move(lease_), std::move(*guard)};
  if constexpr (std::is_void_v<typename Result::value_type>) {
    body(*held.session);
    return Result();
  } else {
    return Result(body(*held.session));
  }
}

SessionOperationResult<context::ResumableState> SessionOperation::export_state(
    std::optional<std::string_view> mode) && {
  auto exported = std::move(*this).with_session(
      [mode](AgentSession& session) -> SessionOperationResult<context::ResumableState> {
        if (!mode || *mode == "curated") return session.export_state();
        if (*mode == "full") return session.export_full_state();
        return std::unexpected(SessionOperationError::unsupported_export_mode(*mode));
      });
  if (!exported) return base::forward_error(std::move(exported));
  return std::move(*exported);
}

SessionOperationResult<void> SessionOperation::set_metadata(std::string key, base::Json value) && {
  return std::move(*this).with_session([&](AgentSession& session) {
    session.context().metadata.insert_or_assign(std::move(key), std::move(value));
  });
}

SessionOperationResult<void> SessionOperation::set_environment(
    std::shared_ptr<environment::EnvironmentProvider> provider) && {
  if (!provider) return std::unexpected(SessionOperationError::environment_none());
  return std::move(*this).with_session(
      [&](AgentSession& session) { session.set_environment(std::move(provider)); });
}

SessionOperationResult<context::BusMessage> SessionOperation::send_message(context::BusMessage message) && {
  return std::move(*this).with_session(
      [&](AgentSession& session) { return session.context().send_message(std::move(message)); });
}

SessionOperationResult<std::vector<context::BusMessage>> SessionOperation::peek_messages(
    std::optional<std::string> subscriber) && {
  return std::move(*this).with_session([&](AgentSession& session) {
    return session.context().message_bus.peek(subscriber_or_agent(session, std::move(subscriber)));
  });
}

SessionOperationResult<std::vector<context::BusMessage>> SessionOperation::consume_messages(
    std::optional<std::string> subscriber) && {
  return std::move(*this).with_session([&](AgentSession& session) {
    return session.context().consume_messages_for(subscriber_or_agent(session, std::move(subscriber)));
  });
}

SessionOperationResult<void> SessionOperation::subscribe(std::optional<std::string> subscriber) && {
  return std::move(*this).with_session([&](AgentSession& session) {
    session.context().message_bus.subscribe(subscriber_or_agent(session, std::move(subscriber)));
  });
}

SessionOperationResult<void> SessionOperation::unsubscribe(std::optional<std::string> subscriber) && {
  return std::move(*this).with_session([&](AgentSession& session) {
    session.context().message_bus.unsubscribe(subscriber_or_agent(session, std::move(subscriber)));
  });
}

boost::asio::awaitable<std::expected<std::optional<environment::EnvironmentState>, environment::EnvironmentError>>
SessionOperation::export_environment_state() && {
  return export_session_environment_state(std::move(session_));
}

SessionOperationResult<base::JsonObject> session_metadata(const LeasedSession& session) {
  auto guard = session.session->try_lock();
  if (!guard) return std::unexpected(SessionOperationError::busy());
  return (*guard)->context().metadata;
}

boost::asio::awaitable<std::expected<std::optional<environment::EnvironmentState>, environment::EnvironmentError>>
export_session_environment_state(SharedSession session) {
  auto guard = co_await session->lock();
  auto exporting = export_environment_state(*guard);
  co_return co_await std::move(exporting);
}

}  // namespace quorvantis::agent
