#include "quorvantis/agent/durable/ensure_session.hpp"

#include "quorvantis/agent/durable/durability.hpp"
#include "quorvantis/agent/durable/evidence.hpp"
#include "quorvantis/agent/durable/publication_flush.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/context/executor.hpp"
#include "quorvantis/session/store/evidence_store.hpp"
#include "quorvantis/session/store/session_record_store.hpp"

namespace quorvantis::agent::durable {

namespace {

using session::SessionRecord;

// What the run's session gives its record, taken before the store is asked.
struct SessionFields {
  context::ResumableState state;
  core::TraceContext trace_context;
  std::string agent_id;
  std::optional<std::string> agent_name;
};

// The record to save over what `load_session` gave: the stored one, or a new one when there is none.
session::StoreResult<SessionRecord> record_over(session::StoreResult<SessionRecord> loaded,
                                                const core::SessionId& session_id, SessionFields fields) {
  SessionRecord record;
  if (loaded) {
    record = std::move(*loaded);
  } else if (loaded.error().kind() == session::SessionStoreError::Kind::NotFound) {
    record = SessionRecord::create(session_id);
  } else {
    return base::forward_error(std::move(loaded));
  }
  record.state = std::move(fields.state);
  record.trace_context = std::move(fields.trace_context);
  record.metadata.insert_or_assign("agent_id", fields.agent_id);
  if (fields.agent_name) record.metadata.insert_or_assign("agent_name", std::move(*fields.agent_name));
  return record;
}

}  // namespace

boost::asio::awaitable<std::expected<void, runtime::AgentError>> ensure_durable_session(
    AgentRuntime& runtime) {
  if (!runtime.durability()) co_return std::expected<void, runtime::AgentError>{};
  const auto durability = *runtime.durability();
  const auto& recorder = durability.recorder;
  const core::SessionId session_id(recorder.session_id);

  const auto& context = runtime.session().context();
  SessionFields fields{.state = runtime.session().export_full_state(),
                       .trace_context = context.trace_snapshot,
                       .agent_id = context.agent_id.str(),
                       .agent_name = std::nullopt};
  if (const auto entry = context.agent_registry.find(fields.agent_id); entry != context.agent_registry.end())
    fields.agent_name = entry->second.agent_name;
  const bool saves = !recorder.admission;

  // A store that offers it loads, saves and reads the pending publications on one trip.
  if (recorder.evidence->offers_session_ensure()) {
    RunRecorder::PendingRead read;
    session::SessionEnsure ensure{
        .session_id = session_id,
        .record_of = [session_id, saves, fields = std::move(fields)](session::StoreResult<SessionRecord> loaded) mutable
            -> session::StoreResult<std::optional<SessionRecord>> {
          auto record = record_over(std::move(loaded), session_id, std::move(fields));
          if (!record) return base::forward_error(std::move(record));
          if (!saves) return std::nullopt;
          return std::optional(std::move(*record));
        },
        .pending_publications = read.sink()};
    if (auto ensured = co_await recorder.evidence->ensure_session(std::move(ensure)); !ensured)
      co_return std::unexpected(agent_error_from_session_store(ensured.error()));
    // Publications left undelivered stay pending for the next flush; the run goes on regardless.
    (void)co_await recorder.flush_read(std::move(read));
    co_return std::expected<void, runtime::AgentError>{};
  }

  auto loaded = co_await durability.sessions->load_session(session_id);
  auto record = record_over(std::move(loaded), session_id, std::move(fields));
  if (!record) co_return std::unexpected(agent_error_from_session_store(record.error()));
  if (saves) {
    if (auto saved = co_await durability.sessions->save_session(std::move(*record)); !saved)
      co_return std::unexpected(agent_error_from_session_store(saved.error()));
  }
  // Publications left undelivered stay pending for the next flush; the run goes on regardless.
  (void)co_await flush_pending_stream_publications(recorder);
  co_return std::expected<void, runtime::AgentError>{};
}

}  // namespace quorvantis::agent::durable
