#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/store/store_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::SessionStoreError;
using session::StreamCursorRef;
using stream::ReplayCursorFamily;
using testing::at;
using testing::await;
using testing::cursor;
using testing::record;

std::vector<stream::AgentStreamRecord> records(std::uint64_t from, std::uint64_t to) {
  std::vector<stream::AgentStreamRecord> out;
  for (auto s = from; s <= to; ++s) out.push_back(record(s));
  return out;
}

struct StreamFixture : testing::StoreFixture {
  const core::SessionId s{"s1"};
  const core::RunId r{"r1"};

  StreamFixture() {
    auto session = testing::session_at("s1");
    session.stream_cursors = {cursor(ReplayCursorFamily::display, "run:r0", 4)};
    EXPECT_TRUE(await(store.save_session(session)));
    EXPECT_TRUE(store.append_run_allocated(testing::run_at("s1", "r1")));
  }
  session::RunRecord run() { return await(store.load_run(s, r)).value(); }
  session::SessionRecord session() { return await(store.load_session(s)).value(); }
  std::vector<std::uint64_t> stored() {
    std::vector<std::uint64_t> out;
    const auto all = await(store.replay_stream_records(s, r)).value();
    for (const auto& record : all) out.push_back(record.sequence);
    return out;
  }
  std::string rows() const {
    return text("SELECT group_concat(sequence_no || record, ';') FROM stream_records") +
           text("SELECT group_concat(record, ';') FROM run_records") + text("SELECT record FROM session_records");
  }
  StoreResult<void> append(std::vector<stream::AgentStreamRecord> list) {
    return await(store.append_stream_records(s, r, std::move(list)));
  }
};

TEST(SqliteStreamRecords, AppendsStoreNewRecordsAndMoveTheRawCursor) {
  StreamFixture f;
  const auto session_revision = f.session().revision;
  ASSERT_TRUE(f.append(records(1, 3)));
  f.clock->set(at(2000));
  ASSERT_TRUE(f.append(records(3, 5)));
  EXPECT_EQ(f.stored(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));

  const auto raw = cursor(ReplayCursorFamily::raw_runtime, "run:r1", 5, at(2000));
  const auto run = f.run();
  EXPECT_EQ(run.revision, 3u);
  EXPECT_EQ(run.updated_at, at(2000));
  EXPECT_EQ(run.stream_cursors, std::vector<StreamCursorRef>{raw});
  const auto session = f.session();
  EXPECT_EQ(session.revision, session_revision);
  EXPECT_EQ(session.updated_at, at(2000));
  EXPECT_EQ(session.stream_cursors,
            (std::vector<StreamCursorRef>{cursor(ReplayCursorFamily::display, "run:r0", 4), raw}));
}

TEST(SqliteStreamRecords, RepeatsChangeNothingAndConflictsStoreNothing) {
  StreamFixture f;
  ASSERT_TRUE(f.append(records(1, 10)));
  const auto before = f.rows();
  f.clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(f.append(records(1, 10)));
  ASSERT_TRUE(f.append({record(7), record(9)}));
  ASSERT_TRUE(f.append({}));
  EXPECT_EQ(f.rows(), before);

  auto conflict = f.append({record(11), record(12, "a"), record(12, "b")});
  EXPECT_EQ(conflict.error().display(), "session store failed: stream record conflict for session s1 run r1 at sequence 12");
  auto changed = f.append({record(4, "other")});
  EXPECT_EQ(changed.error().display(), "session store failed: stream record conflict for session s1 run r1 at sequence 4");
  EXPECT_EQ(f.rows(), before);

  const core::RunId missing("r9");
  std::vector<stream::AgentStreamRecord> none;
  EXPECT_EQ(await(f.store.append_stream_records(f.s, missing, none)),
            std::unexpected(SessionStoreError::not_found("s1:r9")));
  auto huge = f.append({record(std::uint64_t{1} << 63)});
  EXPECT_EQ(huge.error().display(), "session store failed: out of range integral type conversion attempted");
}

TEST(SqliteStreamRecords, ReplayIsInSequenceOrder) {
  StreamFixture f;
  ASSERT_TRUE(f.append({record(5), record(2)}));
  ASSERT_TRUE(f.append({record(4), record(1), record(3)}));
  EXPECT_EQ(f.stored(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  const auto after = await(f.store.replay_stream_records_after(f.s, f.r, 3)).value();
  EXPECT_EQ(after, (std::vector<stream::AgentStreamRecord>{record(4), record(5)}));
  // The bound is exclusive and read by the query: 0 leaves out only a record numbered 0, and a bound
  // past every storable number leaves nothing.
  EXPECT_EQ(await(f.store.replay_stream_records_after(f.s, f.r, 0)).value().size(), 5u);
  EXPECT_EQ(await(f.store.replay_stream_records_after(f.s, f.r, 5)).value(), std::vector<stream::AgentStreamRecord>{});
  EXPECT_TRUE(await(f.store.replay_stream_records_after(f.s, f.r, std::uint64_t{1} << 63)).value().empty());
  EXPECT_EQ(await(f.store.replay_stream_records_after(f.s, f.r, std::nullopt)).value().size(), 5u);
  const core::RunId missing("r9");
  EXPECT_TRUE(await(f.store.replay_stream_records(f.s, missing)).value().empty());
}

TEST(SqliteStreamCursors, SavedOnRunAndSessionWithoutMovingBack) {
  StreamFixture f;
  const core::RunId missing("r9");
  // Another run's scope fails before anything is read, even for a missing run.
  EXPECT_EQ(await(f.store.save_stream_cursor(f.s, missing, cursor(ReplayCursorFamily::display, "r9", 1))),
            std::unexpected(SessionStoreError::failed("expected cursor scope run:r9, received r9")));
  EXPECT_EQ(await(f.store.save_stream_cursor(f.s, f.r, cursor(ReplayCursorFamily::display, "run:r2", 1))),
            std::unexpected(SessionStoreError::failed("expected cursor scope run:r1, received run:r2")));

  const auto six = cursor(ReplayCursorFamily::display, "run:r1", 6);
  ASSERT_TRUE(await(f.store.save_stream_cursor(f.s, f.r, six)));
  const auto before = f.rows();
  ASSERT_TRUE(await(f.store.save_stream_cursor(f.s, f.r, six)));
  EXPECT_EQ(f.rows(), before);
  EXPECT_EQ(await(f.store.save_stream_cursor(f.s, f.r, cursor(ReplayCursorFamily::display, "run:r1", 4))),
            std::unexpected(SessionStoreError::failed("display cursor for run:r1 regressed from 6 to 4")));
  const auto six_later = cursor(ReplayCursorFamily::display, "run:r1", 6, at(50));
  ASSERT_TRUE(await(f.store.save_stream_cursor(f.s, f.r, six_later)));
  EXPECT_EQ(f.run().stream_cursors, std::vector<StreamCursorRef>{six_later});
  EXPECT_EQ(f.run().revision, 3u);

  // A raw cursor ahead of the stored records gives way to the next storing append.
  ASSERT_TRUE(await(f.store.save_stream_cursor(f.s, f.r, cursor(ReplayCursorFamily::raw_runtime, "run:r1", 40))));
  ASSERT_TRUE(f.append(records(1, 3)));
  const auto raw = f.run().stream_cursors.back();
  EXPECT_EQ(raw.position.family, ReplayCursorFamily::raw_runtime);
  EXPECT_EQ(raw.position.sequence, 3u);
  EXPECT_EQ(f.session().stream_cursors.back(), raw);
}

// The approval and the deferred-tool operations, through one description of each.
struct HitlMember {
  std::string name;
  std::function<StoreResult<void>(StreamFixture&, const std::string& id, const std::string& run, int version,
                                  base::Timestamp own_time)>
      append;
  std::function<StoreResult<std::vector<std::string>>(StreamFixture&, const std::string& run)> list;
  std::string table;
};

template <class T>
StoreResult<std::vector<std::string>> ids_of(StoreResult<std::vector<T>> listed) {
  if (!listed) return base::forward_error(std::move(listed));
  std::vector<std::string> out;
  for (const auto& record : *listed) {
    if constexpr (std::same_as<T, session::ApprovalRecord>) {
      out.push_back(record.approval_id + "@" + std::to_string(record.revision));
    } else {
      out.push_back(record.deferred_id + "@" + std::to_string(record.revision));
    }
  }
  return out;
}

std::vector<HitlMember> hitl_members() {
  return {
      {"approvals",
       [](StreamFixture& f, const std::string& id, const std::string& run, int version, base::Timestamp own) {
         session::ApprovalRecord record;
         record.approval_id = id;
         record.session_id = "s1";
         record.run_id = run;
         record.revision = version;
         record.status = version == 1 ? session::ApprovalStatus::pending : session::ApprovalStatus::denied;
         record.updated_at = own;
         return await(f.store.append_approval(record));
       },
       [](StreamFixture& f, const std::string& run) {
         const core::RunId r(run);
         return ids_of(await(f.store.load_approvals(f.s, r)));
       },
       "approval_records"},
      {"deferred tools",
       [](StreamFixture& f, const std::string& id, const std::string& run, int version, base::Timestamp own) {
         session::DeferredToolRecord record;
         record.deferred_id = id;
         record.session_id = "s1";
         record.run_id = run;
         record.revision = version;
         record.status = version == 1 ? session::ExecutionStatus::waiting : session::ExecutionStatus::completed;
         record.updated_at = own;
         return await(f.store.append_deferred_tool(record));
       },
       [](StreamFixture& f, const std::string& run) {
         const core::RunId r(run);
         return ids_of(await(f.store.load_deferred_tools(f.s, r)));
       },
       "deferred_tool_records"},
  };
}

TEST(SqliteHitlRecords, PlainWritesListedByWriteTime) {
  using Ids = std::vector<std::string>;
  for (const auto& member : hitl_members()) {
    SCOPED_TRACE(member.name);
    StreamFixture f;
    ASSERT_TRUE(member.append(f, "A", "r1", 1, at(900)));
    f.clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(member.append(f, "B", "r1", 1, at(900)));
    EXPECT_EQ(member.list(f, "r1").value(), (Ids{"A@1", "B@1"}));
    f.clock->advance(std::chrono::seconds(1));
    // Replaced whole, no conflict; placed by its write, not its own (older) time.
    ASSERT_TRUE(member.append(f, "A", "r1", 2, at(-5000)));
    EXPECT_EQ(member.list(f, "r1").value(), (Ids{"B@1", "A@2"}));
    // Equal write times: by id.
    ASSERT_TRUE(member.append(f, "C", "r1", 1, at(900)));
    ASSERT_TRUE(member.append(f, "0", "r1", 1, at(900)));
    EXPECT_EQ(member.list(f, "r1").value(), (Ids{"B@1", "0@1", "A@2", "C@1"}));

    EXPECT_EQ(member.append(f, "D", "r9", 1, at(0)).error().display(), "session record not found: s1:r9");
    EXPECT_EQ(f.count(member.table), 4);
    EXPECT_EQ(member.list(f, "r9").value(), Ids{});
    f.execute("UPDATE " + member.table + " SET record = 'broken' WHERE " +
              (member.table == "approval_records" ? "approval_id" : "deferred_id") + " = 'C'");
    auto broken = member.list(f, "r1");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind(), SessionStoreError::Kind::Failed);
  }
}

}  // namespace
}  // namespace quorvantis::storage
