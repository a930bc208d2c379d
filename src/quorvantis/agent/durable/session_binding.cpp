#include "quorvantis/agent/durable/session_binding.hpp"

#include "quorvantis/agent/durable/durability.hpp"
#include "quorvantis/agent/durable/evidence.hpp"
#include "quorvantis/agent/durable/publication_flush.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/context/executor.hpp"
#include "quorvantis/session/store/session_record_store.hpp"

namespace quorvantis::agent::durable {

boost::asio::awaitable<std::expected<void, runtime::AgentError>> ensure_durable_session(
    AgentRuntime& runtime) {
  if (!runtime.durability()) co_return std::expected<void, runtime::AgentError>{};
  const auto durability = *runtime.durability();
  const auto& recorder = durability.recorder;
  const core::SessionId session_id(recorder.session_id);

  auto loaded = co_await durability.sessions->load_session(session_id);
  session::SessionRecord record;
  if (loaded) {
    record = std::move(*loaded);
  } else if (loaded.error().kind() == session::SessionStoreError::Kind::NotFound) {
    record = session::SessionRecord::create(session_id);
  } else {
    co_return std::unexpected(agent_error_from_session_store(loaded.error()));
  }

  const auto& context = runtime.session().context();
  record.state = runtime.session().export_full_state();
  record.trace_context = context.trace_snapshot;
  const auto& agent_id = context.agent_id.str();
  record.metadata.insert_or_assign("agent_id", agent_id);
  if (const auto entry = context.agent_registry.find(agent_id); entry != context.agent_registry.end())
    record.metadata.insert_or_assign("agent_name", entry->second.agent_name);

  if (!recorder.admission) {
    if (auto saved = co_await durability.sessions->save_session(std::move(record)); !saved)
      co_return std::unexpected(agent_error_from_session_store(saved.error()));
  }
  // Publications left undelivered stay pending for the next flush; the run goes on regardless.
  (void)co_await flush_pending_stream_publications(recorder);
  co_return std::expected<void, runtime::AgentError>{};
}

}  // namespace quorvantis::agent::durable
