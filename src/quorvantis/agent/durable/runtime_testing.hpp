#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// The durable tests' world: the SQLite session store, stream archive and replay event log on one
// temporary file, each behind its recording double, and hand-made run evidence committed through
// the real store to seed the publication outbox.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/agent/durable/evidence.hpp"
#include "quorvantis/agent/durable/recorder.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"
#include "quorvantis/session/store/forwarding_recorders_testing.hpp"
#include "quorvantis/storage/replay/replay_log.hpp"
#include "quorvantis/storage/replay/stream_archive.hpp"
#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/storage/store/store_testing.hpp"
#include "quorvantis/stream/display/projector.hpp"

namespace quorvantis::agent::durable::testing {

inline constexpr std::string_view kDurableSession = "session_durable";

struct DurableFixture {
  // `clock` gives the times the store writes and compares leases against.
  explicit DurableFixture(std::shared_ptr<const base::Clock> clock = base::system_clock())
      : store_clock(std::move(clock)) {}

  std::shared_ptr<const base::Clock> store_clock;
  storage::testing::ScratchDir scratch;
  std::string path = scratch.file("sessions.db");
  storage::SqliteSessionStore sqlite = open_store();
  std::shared_ptr<session::test_support::RecordingSessionStore> store =
      std::make_shared<session::test_support::RecordingSessionStore>(
          std::make_shared<storage::SqliteSessionStore>(sqlite));
  std::shared_ptr<session::test_support::RecordingStreamArchive> archive =
      std::make_shared<session::test_support::RecordingStreamArchive>(
          std::make_shared<storage::SqliteStreamArchive>(sqlite.connection()));
  std::shared_ptr<session::test_support::RecordingReplayEventLog> replay =
      std::make_shared<session::test_support::RecordingReplayEventLog>(
          std::make_shared<storage::SqliteReplayEventLog>(
              sqlite.connection(), stream::InMemoryReplayEventLog()));

  storage::SqliteSessionStore open_store() const {
    auto opened = storage::SqliteSessionStore::open(path, store_clock);
    if (!opened) throw std::runtime_error(opened.error().display());
    return std::move(*opened);
  }

  RunRecorder recorder(bool with_archive = true, bool with_replay = true) const {
    return RunRecorder(std::string(kDurableSession), std::nullopt, store,
                       std::make_shared<stream::DefaultDisplayMessageProjector>(),
                       with_archive ? archive : nullptr, with_replay ? replay : nullptr);
  }

  // Commits a completed run of `items` raw records, display messages and replay events, queueing
  // its publication for both targets; the doubles' logs start afresh.
  void seed_run(const std::string& run, std::uint64_t items = 3, bool snapshot = false) {
    using storage::testing::at;
    if (!async::block_on(sqlite.load_session(core::SessionId(std::string(kDurableSession)))).has_value()) {
      ASSERT_TRUE(async::block_on(sqlite.save_session(storage::testing::session_at(std::string(kDurableSession)))));
    }
    session::RunEvidenceCommit commit;
    commit.run = storage::testing::run_at(std::string(kDurableSession), run, at(100));
    commit.run.status = session::DurableRunStatus::completed;
    commit.context_state.started_at = at(1);
    const auto scope = stream::run_scope(run);
    for (std::uint64_t s = 1; s <= items; ++s) {
      commit.stream_records.push_back(storage::testing::record(s));
      stream::DisplayMessage message;
      message.sequence = s;
      message.session_id = std::string(kDurableSession);
      message.run_id = run;
      message.timestamp = at(static_cast<std::int64_t>(s));
      message.payload = {{"text", "hello"}};
      commit.display_messages.push_back(std::move(message));
      commit.replay_events.push_back(
          stream::ReplayEvent{.scope = scope, .sequence = s, .timestamp = at(static_cast<std::int64_t>(s))});
    }
    if (snapshot) {
      commit.display_snapshot.emplace();
      commit.display_snapshot->scope = scope;
    }
    commit.publication_targets = {.archive = true, .replay = true};
    auto committed = async::block_on(sqlite.commit_run_evidence(std::move(commit)));
    ASSERT_TRUE(committed.has_value()) << committed.error().display();
    clear_logs();
  }

  void clear_logs() {
    store->clear_calls();
    archive->clear_calls();
    replay->clear_calls();
  }

  // A runtime over `agent` bound to the fixture's session, store and the chosen sinks.
  AgentRuntime runtime(AgentBuilder agent, bool with_archive = true, bool with_replay = true,
                       std::optional<session::RunAdmissionLease> lease = std::nullopt) const {
    auto builder = AgentRuntimeBuilder(std::move(agent), std::nullopt, std::move(lease))
                       .session_store(store)
                       .durable_session_id(std::string(kDurableSession));
    if (with_archive) builder = std::move(builder).stream_archive(archive);
    if (with_replay) builder = std::move(builder).replay_event_log(replay);
    return std::move(builder).build();
  }
  // The same over the scripted model's attempts.
  AgentRuntime scripted_runtime(std::vector<runtime::test_support::ScriptedAttempt> attempts,
                                bool with_archive = true, bool with_replay = true) const {
    return runtime(AgentBuilder(std::make_shared<runtime::test_support::ScriptedStreamModel>(std::move(attempts))),
                   with_archive, with_replay);
  }

  // What the sqlite3 tool prints for the query on the file.
  std::string sql(const std::string& query) const { return storage::testing::sqlite3_tool(path, query + ";"); }
};

// The recorder's steps of a finished run on their own, through the runtime's binding: without
// durability nothing is touched. A result is recorded as one evidence commit; a failure after the
// session has taken the state the run left (with `pending_before` when it left no answers).
inline boost::asio::awaitable<std::expected<void, runtime::AgentError>> persist_stream_result(
    AgentRuntime& runtime, const runtime::AgentInput& input, const AgentStreamResult& result,
    std::optional<core::RunId> restore_from_run_id = std::nullopt) {
  if (!runtime.durability()) co_return std::expected<void, runtime::AgentError>{};
  const auto recorder = runtime.durability()->recorder;
  co_return co_await recorder.record_result(runtime.session(), input, result, std::move(restore_from_run_id),
                                            std::nullopt);
}

inline boost::asio::awaitable<std::expected<void, AgentDurabilityError>> persist_stream_failure(
    AgentRuntime& runtime, const runtime::AgentInput& input, const AgentStreamCompletion& completion,
    const std::vector<model::ToolReturnPart>& pending_before,
    std::optional<core::RunId> restore_from_run_id = std::nullopt) {
  if (!runtime.durability()) co_return std::expected<void, AgentDurabilityError>{};
  const auto recorder = runtime.durability()->recorder;
  recorder.take_failed_run(runtime.session(), completion, pending_before);
  co_return co_await recorder.record_failure(runtime.session(), input, completion, std::move(restore_from_run_id),
                                             std::nullopt);
}

// A live run of the runtime's session finished as every one is, for a caller that ensured the
// session record already; every outcome as an agent error.
inline boost::asio::awaitable<std::expected<AgentStreamResult, runtime::AgentError>> complete_durable_stream(
    AgentRuntime& runtime, AgentStreamHandle handle, runtime::AgentInput input) {
  auto pending_before = runtime.pending_before_run();
  auto completion = co_await std::move(handle).complete();
  auto finished = co_await runtime.record_run(std::move(completion), std::move(pending_before), std::move(input),
                                              AgentRuntime::SessionRecord::ensured);
  if (!finished) co_return std::unexpected(agent_error_from_durability(finished.error()));
  co_return std::move(*finished);
}

}  // namespace quorvantis::agent::durable::testing
