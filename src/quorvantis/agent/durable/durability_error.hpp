#pragma once
// `AgentDurabilityError`: why an operation of a runtime bound to durable storage failed, with the
// texts its caller sees. The store, replay, HITL, agent and stream variants show the error they
// carry.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "quorvantis/agent/hitl_error.hpp"
#include "quorvantis/agent/stream_error.hpp"
#include "quorvantis/runtime/agent_error.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::agent::durable {

class AgentDurabilityError {
 public:
  enum class Kind : std::uint8_t {
    not_bound,
    session_mismatch,
    missing_checkpoint_state,
    invalid_continuation_evidence,
    store,
    replay,
    missing_publication_sink,
    hitl,
    agent,
    stream,
  };

  static AgentDurabilityError not_bound() { return AgentDurabilityError(Kind::not_bound); }
  static AgentDurabilityError session_mismatch(std::string bound, std::string requested) {
    return AgentDurabilityError(Kind::session_mismatch, std::move(bound), std::move(requested));
  }
  static AgentDurabilityError missing_checkpoint_state(std::string session_id, std::string run_id) {
    return AgentDurabilityError(Kind::missing_checkpoint_state, std::move(session_id), std::move(run_id));
  }
  static AgentDurabilityError invalid_continuation_evidence(std::string text) {
    return AgentDurabilityError(Kind::invalid_continuation_evidence, std::move(text));
  }
  // `sink` is "archive" or "replay".
  static AgentDurabilityError missing_publication_sink(std::string sink, std::string publication_id) {
    return AgentDurabilityError(Kind::missing_publication_sink, std::move(sink), std::move(publication_id));
  }
  static AgentDurabilityError store(session::SessionStoreError error) { return {Kind::store, std::move(error)}; }
  static AgentDurabilityError replay(stream::ReplayError error) { return {Kind::replay, std::move(error)}; }
  static AgentDurabilityError hitl(AgentHitlError error) { return {Kind::hitl, std::move(error)}; }
  static AgentDurabilityError agent(runtime::AgentError error) { return {Kind::agent, std::move(error)}; }
  static AgentDurabilityError stream(AgentStreamError error) { return {Kind::stream, std::move(error)}; }

  Kind kind() const { return kind_; }
  // The bound session id, the session id, the evidence text or the sink.
  const std::string& first() const { return first_; }
  // The requested session id, the run id or the publication id.
  const std::string& second() const { return second_; }
  // The error a wrapping variant carries; null for the others.
  template <class E>
  const E* wrapped() const {
    return wrapped_ ? std::get_if<E>(&*wrapped_) : nullptr;
  }

  std::string display() const;

 private:
  using Wrapped = std::variant<std::monostate, session::SessionStoreError, stream::ReplayError, AgentHitlError,
                               runtime::AgentError, AgentStreamError>;

  explicit AgentDurabilityError(Kind kind, std::string first = {}, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}
  AgentDurabilityError(Kind kind, Wrapped wrapped)
      : kind_(kind), wrapped_(std::make_shared<const Wrapped>(std::move(wrapped))) {}

  Kind kind_;
  std::string first_;
  std::string second_;
  // Immutable, so copies share it.
  std::shared_ptr<const Wrapped> wrapped_;
};

}  // namespace quorvantis::agent::durable
