#pragma once
// The durable binding of an agent runtime (its run recorder, which holds the session id it writes
// under and, for a run admitted under a lease, that lease; the store's session records; the whole
// store), the error of the durable runtime's operations, and the context metadata that carries the
// durable identity.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quorvantis/agent/durable/recorder.hpp"
#include "quorvantis/agent/live/stream_error.hpp"
#include "quorvantis/agent/session/hitl_error.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/runtime/definition/agent_error.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/stream/replay_cursor.hpp"

namespace quorvantis::session {
class SessionRecordStore;
class SessionStore;
}  // namespace quorvantis::session

namespace quorvantis::agent::durable {

class RunLiveness;

// Copies share the store, the projector and the sinks. The session id and the lease are the
// recorder's.
struct AgentDurability {
  RunRecorder recorder;
  // The session record every durable run ensures first.
  std::shared_ptr<session::SessionRecordStore> sessions;
  // The whole store, for what is neither: the resume by id and its snapshot.
  std::shared_ptr<session::SessionStore> store;
  // Keeps the runs that hold no lease alive in the store while they run; none for a runtime
  // admitted under a lease, whose holder renews it.
  std::shared_ptr<RunLiveness> liveness = {};
};

class AgentDurabilityError {
 public:
  enum class Kind : std::uint8_t {
    NotBound,
    SessionMismatch,
    MissingCheckpointState,
    InvalidContinuationEvidence,
    Store,
    Replay,
    MissingPublicationSink,
    Hitl,
    Agent,
    Stream,
  };

  static AgentDurabilityError not_bound() { return AgentDurabilityError(Kind::NotBound, Texts{}); }
  static AgentDurabilityError session_mismatch(std::string bound, std::string requested) {
    return AgentDurabilityError(Kind::SessionMismatch, Texts{std::move(bound), std::move(requested)});
  }
  static AgentDurabilityError missing_checkpoint_state(std::string session_id, std::string run_id) {
    return AgentDurabilityError(Kind::MissingCheckpointState,
                                Texts{std::move(session_id), std::move(run_id)});
  }
  static AgentDurabilityError invalid_continuation_evidence(std::string text) {
    return AgentDurabilityError(Kind::InvalidContinuationEvidence, Texts{std::move(text), {}});
  }
  // `sink` is "archive" or "replay".
  static AgentDurabilityError missing_publication_sink(std::string sink, std::string publication_id) {
    return AgentDurabilityError(Kind::MissingPublicationSink,
                                Texts{std::move(sink), std::move(publication_id)});
  }
  static AgentDurabilityError store(session::SessionStoreError error) {
    return AgentDurabilityError(Kind::Store, std::move(error));
  }
  static AgentDurabilityError replay(stream::ReplayError error) {
    return AgentDurabilityError(Kind::Replay, std::move(error));
  }
  static AgentDurabilityError hitl(AgentHitlError error) {
    return AgentDurabilityError(Kind::Hitl, std::move(error));
  }
  static AgentDurabilityError agent(runtime::AgentError error) {
    return AgentDurabilityError(Kind::Agent, std::move(error));
  }
  static AgentDurabilityError stream(AgentStreamError error) {
    return AgentDurabilityError(Kind::Stream, std::move(error));
  }

  Kind kind() const { return kind_; }
  // The carried error of the wrapping kinds, nullptr otherwise.
  const session::SessionStoreError* store_error() const {
    return std::get_if<session::SessionStoreError>(payload_.get());
  }
  const stream::ReplayError* replay_error() const { return std::get_if<stream::ReplayError>(payload_.get()); }
  const AgentHitlError* hitl_error() const { return std::get_if<AgentHitlError>(payload_.get()); }
  const runtime::AgentError* agent_error() const { return std::get_if<runtime::AgentError>(payload_.get()); }
  const AgentStreamError* stream_error() const { return std::get_if<AgentStreamError>(payload_.get()); }

  std::string display() const;

 private:
  // The texts of the plain kinds, in the order their constructors take them.
  using Texts = std::pair<std::string, std::string>;
  using Payload = std::variant<Texts, session::SessionStoreError, stream::ReplayError, AgentHitlError,
                               runtime::AgentError, AgentStreamError>;

  AgentDurabilityError(Kind kind, Payload payload)
      : kind_(kind), payload_(std::make_shared<const Payload>(std::move(payload))) {}

  Kind kind_;
  // Shared and immutable: copies of the error pass through many results, and copying the variant
  // by value trips g++ 12's false maybe-uninitialized warnings.
  std::shared_ptr<const Payload> payload_;
};

// Sets "quorvantis.durable_session_id", and "quorvantis.durable_run_id" when a run id is given;
// earlier values are replaced and other keys left alone.
void bind_durable_identity(base::JsonObject& metadata, std::string_view session_id,
                           std::optional<std::string_view> run_id = std::nullopt);

}  // namespace quorvantis::agent::durable
