#include "quorvantis/agent/durable/publication_flush.hpp"

#include <optional>

#include "quorvantis/session/store/evidence_store.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::agent::durable {

namespace {

using PublicationFlushResult = std::expected<void, AgentDurabilityError>;

PublicationFlushResult publication_append_result(const stream::ReplayResult<void>& appended) {
  if (appended) return {};
  return std::unexpected(AgentDurabilityError::replay(appended.error()));
}

boost::asio::awaitable<PublicationFlushResult> acknowledge_publication(const RunRecorder& recorder,
                                                            const std::string& publication_id,
                                                            session::StreamPublicationTarget target) {
  auto acknowledged = co_await recorder.evidence->acknowledge_stream_publication(publication_id, target);
  if (!acknowledged) co_return std::unexpected(AgentDurabilityError::store(std::move(acknowledged.error())));
  co_return PublicationFlushResult{};
}

boost::asio::awaitable<PublicationFlushResult> deliver_to_archive(const RunRecorder& recorder,
                                                       const session::PendingStreamPublication& publication,
                                                       const stream::ReplayScope& scope) {
  auto& archive = *recorder.stream_archive;
  auto appended = publication_append_result(
      co_await archive.append_raw_records(publication.session_id, publication.run_id, publication.stream_records));
  if (!appended) co_return appended;
  appended = publication_append_result(co_await archive.append_display_messages(scope, publication.display_messages));
  if (!appended) co_return appended;
  if (publication.display_snapshot) {
    appended = publication_append_result(co_await archive.append_snapshot(scope, *publication.display_snapshot));
    if (!appended) co_return appended;
  }
  co_return co_await acknowledge_publication(recorder, publication.publication_id,
                                             session::StreamPublicationTarget::archive);
}

boost::asio::awaitable<PublicationFlushResult> deliver_to_replay_log(const RunRecorder& recorder,
                                                          const session::PendingStreamPublication& publication,
                                                          const stream::ReplayScope& scope) {
  for (const auto& event : publication.replay_events) {
    auto appended = publication_append_result(co_await recorder.replay_event_log->append(scope, event));
    if (!appended) co_return appended;
  }
  co_return co_await acknowledge_publication(recorder, publication.publication_id,
                                             session::StreamPublicationTarget::replay);
}

}  // namespace

boost::asio::awaitable<std::expected<void, AgentDurabilityError>> publish_stream_publication(
    const RunRecorder& recorder, const session::PendingStreamPublication& publication) {
  const auto scope = stream::run_scope(publication.run_id.str());
  std::optional<AgentDurabilityError> failure;
  if (publication.archive_pending) {
    if (!recorder.stream_archive) {
      failure =
          AgentDurabilityError::missing_publication_sink(std::string(kArchiveSinkName), publication.publication_id);
    } else if (auto delivered = co_await deliver_to_archive(recorder, publication, scope); !delivered) {
      failure = std::move(delivered.error());
    }
  }
  if (publication.replay_pending) {
    std::optional<AgentDurabilityError> replay_failure;
    if (!recorder.replay_event_log) {
      replay_failure =
          AgentDurabilityError::missing_publication_sink(std::string(kReplaySinkName), publication.publication_id);
    } else if (auto delivered = co_await deliver_to_replay_log(recorder, publication, scope); !delivered) {
      replay_failure = std::move(delivered.error());
    }
    if (!failure) failure = std::move(replay_failure);
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return PublicationFlushResult{};
}

boost::asio::awaitable<std::expected<void, AgentDurabilityError>> flush_pending_stream_publications(
    const RunRecorder& recorder) {
  return recorder.flush_publications();
}

boost::asio::awaitable<PublicationFlushResult> publish_all_pending(
    const RunRecorder& recorder, session::StoreResult<std::vector<session::PendingStreamPublication>> pending) {
  if (!pending) co_return std::unexpected(AgentDurabilityError::store(std::move(pending.error())));
  std::optional<AgentDurabilityError> first;
  for (const auto& publication : *pending) {
    auto published = co_await publish_stream_publication(recorder, publication);
    if (!published && !first) first = std::move(published.error());
  }
  if (first) co_return std::unexpected(std::move(*first));
  co_return PublicationFlushResult{};
}

}  // namespace quorvantis::agent::durable
