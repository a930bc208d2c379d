#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// The durable supervisor tests' world: the SQLite session store on a temporary file behind the
// recording wrapper, a parent session with its run, a manual clock the store shares with the
// supervisor, the manual timer source that moves it, and attempts accepted in memory and in the
// store as the background tool accepts them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

// Before the recording wrapper, whose replay log answers with a subscription by value.
#include "quorvantis/stream/in_memory_replay_log.hpp"

#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"
#include "quorvantis/agent/subagent/supervisor/supervisor_durable.hpp"
#include "quorvantis/async/timer_source.hpp"
#include "quorvantis/session/store/forwarding_recorders_testing.hpp"
#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"
#include "quorvantis/storage/store/background_testing.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/storage/store/store_testing.hpp"

namespace quorvantis::agent::subagent::supervisor::testing {

inline constexpr std::string_view kParentSession = "session_parent";
inline constexpr std::string_view kParentRun = "run_parent";

struct DurableSupervisorFixture {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(storage::testing::at(1000));
  std::shared_ptr<async::ManualTimerSource> timers = std::make_shared<async::ManualTimerSource>(clock);
  storage::testing::ScratchDir scratch;
  std::string path = scratch.file("sessions.db");
  storage::SqliteSessionStore sqlite = open_store();
  std::shared_ptr<session::test_support::RecordingSessionStore> store =
      std::make_shared<session::test_support::RecordingSessionStore>(
          std::make_shared<storage::SqliteSessionStore>(sqlite));
  std::shared_ptr<BackgroundSubagentSupervisor> supervisor;

  explicit DurableSupervisorFixture(BackgroundSubagentLimits limits = {}) {
    storage::testing::seed_parent(sqlite, std::string(kParentSession), std::string(kParentRun));
    supervisor = make_supervisor(store, limits);
  }

  std::shared_ptr<BackgroundSubagentSupervisor> make_supervisor(std::shared_ptr<session::SessionStore> with_store,
                                                                BackgroundSubagentLimits limits = {}) const {
    BackgroundSubagentSupervisorOptions options;
    options.store = std::move(with_store);
    options.clock = clock;
    options.timers = timers;
    return BackgroundSubagentSupervisor::with_options(limits, std::move(options));
  }

  storage::SqliteSessionStore open_store() const {
    auto opened = storage::SqliteSessionStore::open(path, clock);
    if (!opened) throw std::runtime_error(opened.error().display());
    return std::move(*opened);
  }

  // Accepts attempt `attempt` of agent `agent_id` in memory and records its acceptance in the store.
  BackgroundSubagentTaskInfo accept(const std::string& attempt, const std::string& agent_id = "agent_1") {
    BackgroundSubagentAcceptRequest request{core::SubagentAttemptId(attempt), agent_id, "researcher", "look it up",
                                            std::nullopt, std::string(kParentSession),
                                            core::RunId(std::string(kParentRun)), false};
    auto info = supervisor->accept(std::move(request));
    if (!info) throw std::runtime_error(info.error().display());
    auto record = durable_acceptance_record(*info, supervisor->scope(), "default", {}, supervisor->owner_id(),
                                            supervisor->fencing_generation(), supervisor->owner_lease_ttl());
    if (!record) throw std::runtime_error(record.error());
    auto stored = storage::testing::await(sqlite.record_background_subagent_acceptance(std::move(*record)));
    if (!stored) throw std::runtime_error(stored.error().display());
    return *info;
  }

  // Moves the stored attempt to `status` as its background run would, bypassing the wrapper's log.
  void advance_stored(const std::string& attempt, session::DurableBackgroundSubagentExecutionStatus status) {
    auto record = load(attempt);
    record.execution_status = status;
    record.updated_at = clock->now();
    auto updated = storage::testing::await(sqlite.update_background_subagent_execution(std::move(record)));
    if (!updated) throw std::runtime_error(updated.error().display());
  }

  // Accepted, then starting and running in the store.
  BackgroundSubagentTaskInfo accept_running(const std::string& attempt, const std::string& agent_id = "agent_1") {
    auto info = accept(attempt, agent_id);
    advance_stored(attempt, session::DurableBackgroundSubagentExecutionStatus::starting);
    advance_stored(attempt, session::DurableBackgroundSubagentExecutionStatus::running);
    return info;
  }

  session::BackgroundSubagentRecord load(const std::string& attempt) {
    auto record = storage::testing::await(sqlite.load_background_subagent(attempt));
    if (!record) throw std::runtime_error(record.error().display());
    return std::move(*record);
  }

  // Gives the stored attempt another owner through a raw connection, as another host would.
  void rewrite_owner(const std::string& attempt, std::string host, std::uint64_t generation = 1) {
    auto record = load(attempt);
    record.owner_lease.host_instance_id = std::move(host);
    record.owner_lease.fencing_generation = generation;
    storage::testing::write_attempt(sqlite, record);
  }

  // What the sqlite3 tool prints for the query on the file.
  std::string sql(const std::string& query) const { return storage::testing::sqlite3_tool(path, query + ";"); }
};

}  // namespace quorvantis::agent::subagent::supervisor::testing
