#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quorvantis/storage/rows/session_records.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"
#include "quorvantis/storage/store/store_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::SessionRecord;
using session::SessionStatus;
using session::SessionStoreError;
using testing::at;
using testing::await;
using testing::session_at;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

session::EnvironmentStateRef environment(std::string reference, base::JsonObject metadata = {}) {
  return {.provider = "local", .reference = std::move(reference), .metadata = std::move(metadata)};
}

context::ResumableState state_with_note(const std::string& note) {
  context::ResumableState state;
  state.started_at = at(5);
  state.notes[note] = note;
  return state;
}

TEST(SqliteSessions, WritesSetRevisionAndTimes) {
  testing::StoreFixture f;
  const core::SessionId id("s1");
  auto stored = [&] { return await(f.store.load_session(id)).value(); };

  struct Step {
    const char* what;
    std::function<StoreResult<void>()> write;
    base::Timestamp clock;
    std::uint64_t revision;
    base::Timestamp updated_at;
  };
  auto resave = [&](std::uint64_t revision) {
    return [&, revision] {
      auto record = session_at("s1", at(-50));
      record.revision = revision;
      record.title = "again";
      return await(f.store.save_session(record));
    };
  };
  const std::vector<Step> steps = {
      {"new session keeps the caller's revision and times",
       [&] {
         auto record = session_at("s1", at(-100));
         record.revision = 7;
         record.updated_at = at(-90);
         return await(f.store.save_session(record));
       },
       at(10), 7, at(-90)},
      {"re-save: stored revision + 1, the clock's time", resave(3), at(20), 8, at(20)},
      {"same status still advances",
       [&] { return await(f.store.update_session_status(id, SessionStatus::active)); }, at(30), 9, at(30)},
      {"context state",
       [&] { return await(f.store.save_context_state(id, state_with_note("a"))); }, at(40, 1), 10, at(40, 1)},
      {"context state again", [&] { return await(f.store.save_context_state(id, state_with_note("a"))); },
       at(41), 11, at(41)},
      {"environment state",
       [&] { return await(f.store.save_environment_state(id, environment("e1"))); }, at(50), 12, at(50)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    f.clock->set(step.clock);
    ASSERT_TRUE(step.write().has_value());
    const auto record = stored();
    EXPECT_EQ(record.revision, step.revision);
    EXPECT_EQ(record.updated_at, step.updated_at);
  }
  // The caller's created_at is written on a re-save.
  EXPECT_EQ(stored().created_at, at(-50));

  // The largest revision stays, whichever write advances it.
  auto top = stored();
  top.revision = kMax;
  f.execute("UPDATE session_records SET record = ?1", sqlite::serialize_json_record(top).value());
  ASSERT_TRUE(await(f.store.save_context_state(id, state_with_note("b"))).has_value());
  EXPECT_EQ(stored().revision, kMax);
  ASSERT_TRUE(resave(1)().has_value());
  EXPECT_EQ(stored().revision, kMax);
}

TEST(SqliteSessions, StateAndEnvironmentReplaceOnlyTheirOwnField) {
  testing::StoreFixture f;
  auto record = session_at("s1");
  record.status = SessionStatus::archived;
  record.head_run_id = core::RunId("run_a");
  record.active_run_id = core::RunId("run_b");
  record.head_success_run_id = core::RunId("run_c");
  record.state = state_with_note("old");
  record.state.metadata["kept"] = "no";
  record.environment_state = environment("e0", {{"k", 1}});
  record.stream_cursors.push_back(session::StreamCursorRef{
      .position = {.family = stream::ReplayCursorFamily::display, .scope = stream::ReplayScope("run:run_a"), .sequence = 3},
      .created_at = at(1)});
  ASSERT_TRUE(await(f.store.save_session(record)).has_value());
  const core::SessionId id("s1");

  const auto state = state_with_note("new");
  ASSERT_TRUE(await(f.store.save_context_state(id, state)).has_value());
  auto after = await(f.store.load_session(id)).value();
  EXPECT_EQ(after.state, state);  // whole: the old metadata is gone
  EXPECT_EQ(after.environment_state, record.environment_state);
  EXPECT_EQ(after.stream_cursors, record.stream_cursors);
  EXPECT_EQ(after.status, SessionStatus::archived);
  EXPECT_EQ(after.head_run_id, record.head_run_id);
  EXPECT_EQ(after.active_run_id, record.active_run_id);
  EXPECT_EQ(after.head_success_run_id, record.head_success_run_id);

  ASSERT_TRUE(await(f.store.save_environment_state(id, environment("e1"))).has_value());
  after = await(f.store.load_session(id)).value();
  EXPECT_EQ(after.environment_state, environment("e1"));  // no metadata merged in
  EXPECT_EQ(after.state, state);

  const core::SessionId missing("nope");
  for (auto result : {await(f.store.save_context_state(missing, state)),
                      await(f.store.save_environment_state(missing, environment("e"))),
                      await(f.store.update_session_status(missing, SessionStatus::failed))}) {
    EXPECT_EQ(result, std::unexpected(SessionStoreError::not_found("nope")));
  }
  EXPECT_EQ(await(f.store.load_session(missing)).error().display(), "session record not found: nope");
  EXPECT_EQ(f.count("session_records"), 1);
}

std::vector<std::string> ids(const std::vector<SessionRecord>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.session_id.str());
  return out;
}

session::SessionPage page(testing::StoreFixture& f, std::optional<session::SessionPageKey> after, std::size_t limit) {
  return await(f.store.list_session_page({.after = std::move(after), .limit = limit})).value();
}

TEST(SqliteSessions, PagesWalkNewestFirst) {
  testing::StoreFixture f;
  for (auto [id, second] : {std::pair{"A", 1}, std::pair{"B", 2}, std::pair{"C", 3}}) {
    ASSERT_TRUE(await(f.store.save_session(session_at(id, at(second)))).has_value());
  }
  const auto first = page(f, std::nullopt, 2);
  EXPECT_EQ(ids(first.sessions), (std::vector<std::string>{"C", "B"}));
  EXPECT_TRUE(first.has_more);
  ASSERT_EQ(first.next_key, (session::SessionPageKey{at(2), core::SessionId("B")}));
  const auto second = page(f, first.next_key, 2);
  EXPECT_EQ(ids(second.sessions), (std::vector<std::string>{"A"}));
  EXPECT_FALSE(second.has_more);
  EXPECT_EQ(second.next_key, (session::SessionPageKey{at(1), core::SessionId("A")}));

  // Limit 0 reads one row: an empty page, whether more follow, the request's own key.
  const auto empty = page(f, first.next_key, 0);
  EXPECT_TRUE(empty.sessions.empty());
  EXPECT_TRUE(empty.has_more);
  EXPECT_EQ(empty.next_key, first.next_key);
  const auto at_end = page(f, second.next_key, 0);
  EXPECT_FALSE(at_end.has_more);
  EXPECT_EQ(page(f, std::nullopt, 0).next_key, std::nullopt);

  for (std::size_t limit : {std::numeric_limits<std::size_t>::max(), std::size_t{9223372036854775807u}}) {
    EXPECT_EQ(await(f.store.list_session_page({.limit = limit})).error().display(),
              "session store failed: session page limit exceeds SQLite range");
  }

  // A hand-edited index column no longer matches its record.
  f.execute("UPDATE session_records SET updated_at = '2026-07-21T10:15:02.5+00:00' WHERE session_id = 'B'");
  EXPECT_EQ(await(f.store.list_session_page({.limit = 5})).error().display(),
            "session record conflict: session page index disagrees with record B");
}

TEST(SqliteSessions, EqualUpdateTimesPageByIdWithoutSkipOrRepeat) {
  testing::StoreFixture f;
  for (const auto* id : {"s3", "s1", "s5", "s2", "s4"}) {
    ASSERT_TRUE(await(f.store.save_session(session_at(id, at(7)))).has_value());
  }
  for (std::size_t limit = 1; limit <= 4; ++limit) {
    SCOPED_TRACE(limit);
    std::vector<std::string> seen;
    std::optional<session::SessionPageKey> key;
    for (bool more = true; more;) {
      auto next = page(f, key, limit);
      for (auto& id : ids(next.sessions)) seen.push_back(id);
      more = next.has_more;
      key = next.next_key;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"s5", "s4", "s3", "s2", "s1"}));
  }
}

TEST(SqliteSessions, ListFiltersAndProvenance) {
  testing::StoreFixture f;
  auto add = [&](const char* id, int second, SessionStatus status, std::optional<std::string> profile,
                 std::optional<session::WorkspaceProvenanceRef> workspace) {
    auto record = session_at(id, at(second));
    record.status = status;
    record.profile = std::move(profile);
    record.workspace = std::move(workspace);
    ASSERT_TRUE(await(f.store.save_session(record)).has_value());
  };
  const session::WorkspaceProvenanceRef w1{.workspace_id = "w1", .provenance_digest = "d1"};
  const session::WorkspaceProvenanceRef w2{.workspace_id = "w2", .provenance_digest = "d2"};
  add("a", 1, SessionStatus::active, "p1", w1);
  add("b", 2, SessionStatus::archived, "p1", w2);
  add("c", 3, SessionStatus::active, std::nullopt, std::nullopt);
  add("d", 4, SessionStatus::active, "p2", w1);

  struct Case {
    session::SessionFilter filter;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{}, {"d", "c", "b", "a"}},
      {{.status = SessionStatus::active}, {"d", "c", "a"}},
      {{.profile = "p1"}, {"b", "a"}},
      {{.workspace = "w1"}, {"d", "a"}},
      {{.workspace = "d2"}, {"b"}},
      {{.workspace = "nothing"}, {}},
      {{.status = SessionStatus::active, .profile = "p1", .workspace = "d1"}, {"a"}},
      {{.status = SessionStatus::active, .limit = 2}, {"d", "c"}},
      {{.limit = 0}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(await(f.store.list_sessions(c.filter)).value()), c.expected);
  }

  // Invalid provenance: refused on save (nothing written), a failure on load.
  auto bad = session_at("bad");
  bad.workspace = session::WorkspaceProvenanceRef{.workspace_id = " ", .provenance_digest = "d"};
  EXPECT_EQ(await(f.store.save_session(bad)).error().display(),
            "session store failed: workspace provenance identity is empty");
  EXPECT_EQ(f.count("session_records"), 4);
  f.execute("INSERT INTO session_records VALUES ('bad', ?1, 't', 't')", sqlite::serialize_json_record(bad).value());
  const core::SessionId bad_id("bad");
  EXPECT_EQ(await(f.store.load_session(bad_id)).error().display(),
            "session store failed: workspace provenance identity is empty");
}

TEST(SqliteSessions, AnUnreadableRowIsNotOverwritten) {
  testing::StoreFixture f;
  const std::string newer =
      R"({"schema":"quorvantis.session.session_record","version":3,"payload":{"session_id":"s1"}})";
  f.execute("INSERT INTO session_records VALUES ('s1', ?1, 't', 't')", newer);
  EXPECT_EQ(await(f.store.save_session(session_at("s1"))).error().display(),
            "session store failed: unsupported quorvantis.session.session_record version 3; supported version is 2");
  EXPECT_EQ(f.text("SELECT record FROM session_records"), newer);
}

TEST(SqliteSessions, TwoConnectionsKeepEachOthersChanges) {
  const testing::ScratchDir dir;
  const auto path = dir.file("sessions.db");
  auto first = SqliteSessionStore::open(path).value();
  auto second = SqliteSessionStore::open(path).value();
  ASSERT_TRUE(await(first.save_session(session_at("s1"))).has_value());
  const core::SessionId id("s1");
  constexpr int kRounds = 25;
  auto contexts = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(await(first.save_context_state(id, state_with_note("c"))));
  });
  auto environments = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(await(second.save_environment_state(id, environment("e" + std::to_string(i)))));
    }
  });
  contexts.get();
  environments.get();
  const auto record = await(first.load_session(id)).value();
  EXPECT_EQ(record.revision, 1u + 2 * kRounds);
  EXPECT_EQ(record.state, state_with_note("c"));
  EXPECT_EQ(record.environment_state, environment("e" + std::to_string(kRounds - 1)));
}

TEST(ColumnTime, TextsOrderAsInstantsAndParseBack) {
  std::mt19937_64 random(20260721);
  std::uniform_int_distribution<std::int64_t> seconds(0, 4'000'000'000);
  std::vector<base::Timestamp> instants;
  for (int i = 0; i < 400; ++i) {
    std::int64_t nanos = 0;
    switch (i % 4) {  // whole seconds, milli-, micro- and nanosecond fractions
      case 1: nanos = (random() % 1000) * 1'000'000; break;
      case 2: nanos = (random() % 1'000'000) * 1000; break;
      case 3: nanos = random() % 1'000'000'000; break;
    }
    instants.push_back(base::Timestamp{} + std::chrono::seconds(seconds(random)) + std::chrono::nanoseconds(nanos));
  }
  // Neighbours a nanosecond apart as well.
  instants.push_back(at(0));
  instants.push_back(at(0, 1));
  instants.push_back(at(0, 999'999'999));
  std::vector<std::string> texts;
  for (auto instant : instants) {
    texts.push_back(format_column_time(instant));
    EXPECT_EQ(base::parse_rfc3339(texts.back()), instant) << texts.back();
    EXPECT_TRUE(texts.back().ends_with("+00:00"));
  }
  std::vector<std::size_t> by_instant(instants.size()), by_text(instants.size());
  for (std::size_t i = 0; i < instants.size(); ++i) by_instant[i] = by_text[i] = i;
  std::ranges::stable_sort(by_instant, {}, [&](std::size_t i) { return instants[i]; });
  std::ranges::stable_sort(by_text, {}, [&](std::size_t i) { return texts[i]; });
  EXPECT_EQ(by_instant, by_text);
  EXPECT_EQ(format_column_time(*base::parse_rfc3339("2026-07-21T10:15:00.250Z")), "2026-07-21T10:15:00.250+00:00");
}

}  // namespace
}  // namespace quorvantis::storage
