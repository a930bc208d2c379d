#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Fixtures of the store's operation tests: a private store on a clock the test sets, records with
// fixed times, and direct reads and writes of rows the operations must (or must not) change.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/session/run_record.hpp"
#include "quorvantis/session/run_status.hpp"
#include "quorvantis/session/session_record.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::storage::testing {

// 2026-07-21T10:15:00Z plus `seconds`.
inline base::Timestamp at(std::int64_t seconds, std::int64_t nanos = 0) {
  static const auto origin = *base::parse_rfc3339("2026-07-21T10:15:00Z");
  return origin + std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
}

struct StoreFixture {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(at(1000));
  SqliteSessionStore store = open_store();

  SqliteSessionStore open_store() const {
    auto opened = SqliteSessionStore::in_memory();
    EXPECT_TRUE(opened.has_value());
    return opened->with_clock(clock);
  }

  // Runs `sql` with the values bound and returns the rows it changed.
  template <class... Values>
  std::int64_t execute(const std::string& sql, const Values&... values) const {
    auto guard = store.lock();
    EXPECT_TRUE(guard.has_value());
    return (*guard)->execute(sql, values...).value();
  }
  // Column 0 of the first row as text ("<none>" without a row, "<null>" for NULL).
  template <class... Values>
  std::string text(const std::string& sql, const Values&... values) const {
    auto guard = store.lock();
    EXPECT_TRUE(guard.has_value());
    auto statement = (*guard)->prepare(sql).value();
    EXPECT_TRUE(statement.bind_all(values...).has_value());
    if (!statement.step().value()) return "<none>";
    return statement.optional_text(0).value().value_or("<null>");
  }
  std::int64_t count(const std::string& table) const {
    return std::stoll(text("SELECT COUNT(*) || '' FROM " + table));
  }
};

// A session created and updated at fixed times, with a fixed agent start so it reads back equal.
inline session::SessionRecord session_at(const std::string& id, base::Timestamp time = at(0)) {
  base::ManualClock fixed(time);
  auto record = session::SessionRecord::create(core::SessionId(id), fixed);
  record.state.started_at = time;
  return record;
}

// A queued run at fixed times, sequence not yet allocated.
inline session::RunRecord run_at(const std::string& session_id, const std::string& run_id,
                                 base::Timestamp time = at(0)) {
  base::ManualClock fixed(time);
  return session::RunRecord::create(core::SessionId(session_id), core::RunId(run_id), core::ConversationId("conv_1"),
                                    fixed);
}

// A checkpoint of a running run at a tool call.
inline context::AgentCheckpoint checkpoint_at(const std::string& id, std::uint64_t step,
                                              const std::string& run = "r1") {
  context::AgentCheckpoint checkpoint;
  checkpoint.checkpoint_id = core::CheckpointId(id);
  checkpoint.run_id = core::RunId(run);
  checkpoint.conversation_id = core::ConversationId("conv_1");
  checkpoint.run_step = step;
  checkpoint.node = core::AgentExecutionNode::tool_call;
  checkpoint.resume.status = core::RunLifecycle::running;
  return checkpoint;
}

// A stream record carrying a note event with `payload`.
inline stream::AgentStreamRecord record(std::uint64_t sequence, std::string payload = "p") {
  return {.sequence = sequence, .event = stream::CustomEvent{core::AgentEvent("note", std::move(payload))}};
}

// A stream cursor of `family` at `sequence` of `scope`.
inline session::StreamCursorRef cursor(stream::ReplayCursorFamily family, std::string scope, std::uint64_t sequence,
                                       base::Timestamp created = at(0)) {
  return {.position = {.family = family, .scope = stream::ReplayScope(std::move(scope)), .sequence = sequence},
          .created_at = created};
}

// The error text of a failed operation, or "ok".
template <class T>
std::string outcome(const session::StoreResult<T>& result) {
  return result ? std::string("ok") : result.error().display();
}

template <class T>
auto await(boost::asio::awaitable<T> operation) {
  return async::block_on(std::move(operation));
}

}  // namespace quorvantis::storage::testing
