#include "quorvantis/storage/replay/stream_archive.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/store/store_testing.hpp"

namespace quorvantis::storage {
namespace {

using stream::ReplayCursor;
using stream::ReplayCursorFamily;
using stream::ReplayError;
using stream::ReplayScope;
using testing::at;
using testing::await;
using testing::record;

stream::DisplayMessage message_at(std::uint64_t sequence, base::Timestamp time = at(0)) {
  stream::DisplayMessage m;
  m.sequence = sequence;
  m.session_id = "s1";
  m.run_id = "r1";
  m.timestamp = time;
  m.payload = {{"text", "hi"}};
  return m;
}

struct ArchiveFixture {
  SqliteStreamArchive archive = SqliteStreamArchive::in_memory().value();
  const core::SessionId s{"s1"};
  const core::RunId r{"r1"};
  const ReplayScope scope{"run:r1"};

  std::string table(const std::string& name) const {
    auto guard = archive.archive_lock().value();
    auto statement = guard->prepare("SELECT group_concat(record, ';') FROM " + name).value();
    EXPECT_TRUE(statement.step().value());
    return statement.optional_text(0).value().value_or("<empty>");
  }
  stream::ReplayResult<void> append(std::vector<stream::AgentStreamRecord> list) {
    return await(archive.append_raw_records(s, r, std::move(list)));
  }
  std::vector<std::uint64_t> raw_after(std::optional<ReplayCursor> cursor) {
    std::vector<std::uint64_t> out;
    const auto all = await(archive.replay_raw_after(s, r, std::move(cursor))).value();
    for (const auto& rec : all) out.push_back(rec.sequence);
    return out;
  }
};

TEST(SqliteStreamArchive, RawRecordsAreIdempotentAndPositionExact) {
  ArchiveFixture f;
  ASSERT_TRUE(f.append({record(1), record(2), record(2)}));
  const auto before = f.table("stream_records");
  ASSERT_TRUE(f.append({record(1), record(2)}));
  EXPECT_EQ(f.table("stream_records"), before);

  const std::string conflict = "stream operation failed: raw stream record conflict for session s1 run r1 at sequence 3";
  EXPECT_EQ(f.append({record(3, "a"), record(3, "b")}).error().display(), conflict);
  auto from_subagent = record(2);
  from_subagent.source = stream::AgentStreamSource{.agent_id = core::AgentId("helper")};
  EXPECT_EQ(f.append({record(4), from_subagent}).error().display(),
            "stream operation failed: raw stream record conflict for session s1 run r1 at sequence 2");
  EXPECT_EQ(f.table("stream_records"), before);
  // An empty list opens and commits an empty transaction.
  EXPECT_TRUE(f.append({}));
}

TEST(SqliteStreamArchive, RawReadsAfterACursor) {
  ArchiveFixture f;
  std::vector<stream::AgentStreamRecord> list;
  for (std::uint64_t s = 0; s <= 8; ++s) list.push_back(record(s));
  ASSERT_TRUE(f.append(list));
  EXPECT_EQ(f.raw_after(std::nullopt), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  const auto raw = [](std::string scope, std::uint64_t sequence, ReplayCursorFamily family =
                                                                      ReplayCursorFamily::raw_runtime) {
    return ReplayCursor{.family = family, .scope = ReplayScope(std::move(scope)), .sequence = sequence};
  };
  EXPECT_EQ(f.raw_after(raw("run:r1", 5)), (std::vector<std::uint64_t>{6, 7, 8}));

  struct Case {
    ReplayCursor cursor;
    std::string error;
  };
  const std::vector<Case> cases = {
      {raw("run:r1", 5, ReplayCursorFamily::display),
       "invalid replay cursor: cursor family display does not match requested family raw_runtime"},
      {raw("run:r2", 5), "invalid replay cursor: cursor scope run:r2 does not match requested scope run:r1"},
      {raw("run:r1", 9223372036854775807u), "stream operation failed: out of range integral type conversion attempted"},
      {raw("run:r1", std::numeric_limits<std::uint64_t>::max()),
       "stream operation failed: out of range integral type conversion attempted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(await(f.archive.replay_raw_after(f.s, f.r, c.cursor)).error().display(), c.error);
  }
}

TEST(SqliteStreamArchive, DisplayMessagesAndRange) {
  ArchiveFixture f;
  EXPECT_EQ(await(f.archive.cursor_range(f.scope)).value(), std::nullopt);
  std::vector<stream::DisplayMessage> messages;
  for (std::uint64_t s = 3; s <= 7; ++s) messages.push_back(message_at(s, at(static_cast<std::int64_t>(s))));
  ASSERT_TRUE(await(f.archive.append_display_messages(f.scope, messages)));
  ASSERT_TRUE(await(f.archive.append_display_messages(f.scope, messages)));
  {
    // The row is written at the message's own time.
    auto guard = f.archive.archive_lock().value();
    auto created = guard->prepare("SELECT created_at FROM display_message_records WHERE sequence_no = 3").value();
    ASSERT_TRUE(created.step().value());
    EXPECT_EQ(created.text(0).value(), "2026-07-21T10:15:03+00:00");
  }

  auto later = message_at(4, at(99));
  std::vector<stream::DisplayMessage> retimed{later};
  EXPECT_EQ(await(f.archive.append_display_messages(f.scope, retimed)).error().display(),
            "stream operation failed: replay event conflict for scope run:r1 at sequence 4");

  // A row of another kind is skipped by the read but counted by the range.
  const auto heartbeat = stream::ReplayEvent{.scope = f.scope, .sequence = 9, .timestamp = at(9)};
  {
    auto guard = f.archive.archive_lock().value();
    ASSERT_TRUE(guard->execute("INSERT INTO display_message_records VALUES ('run:r1', 9, ?1, 't')",
                               sqlite::serialize_json_record(heartbeat).value()));
  }
  const auto after = await(f.archive.replay_display_after(
                               f.scope, ReplayCursor{.family = ReplayCursorFamily::display, .scope = f.scope, .sequence = 4}))
                         .value();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after.front(), message_at(5, at(5)));
  const auto range = await(f.archive.cursor_range(f.scope)).value();
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->first.sequence, 3u);
  EXPECT_EQ(range->second.sequence, 9u);
  EXPECT_EQ(range->first.family, ReplayCursorFamily::display);
}

TEST(SqliteStreamArchive, EmptyDisplayListNeedsNoLock) {
  auto storage = SqliteStorage::from_connection(sqlite::open_in_memory_sqlite_connection().value()).value();
  SqliteStreamArchive archive(storage.connection());
  // Poison the shared lock: a task fails while holding it.
  try {
    auto guard = storage.lock().value();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  const ReplayScope scope("run:r1");
  std::vector<stream::DisplayMessage> none;
  EXPECT_TRUE(await(archive.append_display_messages(scope, none)));
  std::vector<stream::DisplayMessage> one{message_at(1)};
  EXPECT_EQ(await(archive.append_display_messages(scope, one)), std::unexpected(ReplayError::poisoned_lock()));
}

TEST(SqliteStreamArchive, Snapshots) {
  ArchiveFixture f;
  EXPECT_EQ(await(f.archive.latest_snapshot(f.scope)).value(), std::nullopt);
  EXPECT_EQ(await(f.archive.append_snapshot(f.scope, stream::ReplaySnapshot{})).error().display(),
            "invalid replay cursor: snapshot scope <missing> does not match requested scope run:r1");
  const stream::ReplaySnapshot first{.scope = f.scope, .revision = 5};
  const stream::ReplaySnapshot second{.scope = f.scope, .revision = 2};
  ASSERT_TRUE(await(f.archive.append_snapshot(f.scope, first)));
  ASSERT_TRUE(await(f.archive.append_snapshot(f.scope, second)));
  EXPECT_EQ(await(f.archive.latest_snapshot(f.scope)).value(), second);
  const ReplayScope other("run:r2");
  EXPECT_EQ(await(f.archive.latest_snapshot(other)).value(), std::nullopt);

  // Two in-memory archives share nothing.
  auto elsewhere = SqliteStreamArchive::in_memory().value();
  EXPECT_EQ(await(elsewhere.latest_snapshot(f.scope)).value(), std::nullopt);
}

}  // namespace
}  // namespace quorvantis::storage
