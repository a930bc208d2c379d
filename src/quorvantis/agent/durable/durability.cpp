#include "quorvantis/agent/durable/durability.hpp"

#include <fmt/format.h>

#include "quorvantis/session/evidence.hpp"

namespace quorvantis::agent::durable {

std::string AgentDurabilityError::display() const {
  const auto texts = [this]() -> const Texts& { return std::get<Texts>(*payload_); };
  switch (kind_) {
    case Kind::NotBound: return "agent runtime is not bound to a durable session store";
    case Kind::SessionMismatch:
      return fmt::format("durable runtime is bound to session {}, not {}", texts().first, texts().second);
    case Kind::MissingCheckpointState:
      return fmt::format("resume snapshot for {}:{} has no checkpoint state", texts().first, texts().second);
    case Kind::InvalidContinuationEvidence:
      return fmt::format("invalid durable continuation evidence: {}", texts().first);
    case Kind::MissingPublicationSink:
      return fmt::format("publication {} requires missing {} sink", texts().second, texts().first);
    case Kind::Store: return store_error()->display();
    case Kind::Replay: return replay_error()->display();
    case Kind::Hitl: return hitl_error()->display();
    case Kind::Agent: return agent_error()->display();
    case Kind::Stream: return stream_error()->display();
  }
  return {};
}

void bind_durable_identity(base::JsonObject& metadata, std::string_view session_id,
                           std::optional<std::string_view> run_id) {
  metadata.insert_or_assign(std::string(session::kDurableSessionIdKey), std::string(session_id));
  if (run_id) metadata.insert_or_assign(std::string(session::kDurableRunIdKey), std::string(*run_id));
}

}  // namespace quorvantis::agent::durable
