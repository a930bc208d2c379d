// Managed-session changes announced as host events: the change, its receipt and its outbox entries
// commit together, at the one instant the events carry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "quorvantis/storage/store/coordination_testing.hpp"
#include "quorvantis/storage/store/managed_session_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::PendingHostEventPublication;
using session::SessionRecord;
using namespace testing;

using Publications = std::vector<PendingHostEventPublication>;

// A session_changed event of `session_id` for the transition `identity`.
PendingHostEventPublication changed(const std::string& identity, base::Timestamp occurred_at = at(5),
                                    const std::string& session_id = "s1") {
  return PendingHostEventPublication::create(identity, 0, session::SessionScope{.session_id = core::SessionId(session_id)},
                                             session::DurableHostEventClass::session_changed,
                                             base::Json{{"identity", identity}}, occurred_at)
      .value();
}

session::StoreResult<SessionRecord> create(SqliteSessionStore& store, Publications publications,
                                           const std::string& session_id = "s1") {
  return await(store.create_session_idempotent_with_host_events(session_at(session_id), "k-create-" + session_id,
                                                                "fp-create", std::move(publications)));
}
session::StoreResult<SessionRecord> update(SqliteSessionStore& store, session::UpdateManagedSession command,
                                           Publications publications) {
  return await(store.update_managed_session_with_host_events(std::move(command), "fp-update", std::move(publications)));
}
session::StoreResult<SessionRecord> fence(SqliteSessionStore& store, const std::string& session_id = "s1") {
  const auto revision = await(store.load_session(core::SessionId(session_id))).value().revision;
  return await(store.acquire_session_deletion_fence(core::SessionId(session_id), revision, "fence-" + session_id,
                                                    "ops", "k-delete-" + session_id, "fp-delete"));
}
session::StoreResult<SessionRecord> tombstone(SqliteSessionStore& store, Publications publications,
                                              const std::string& session_id = "s1",
                                              const std::string& key_of = "s1") {
  return await(store.tombstone_session_idempotent_with_host_events(core::SessionId(session_id), "fence-" + session_id,
                                                                   "k-delete-" + key_of, "fp-delete",
                                                                   std::move(publications)));
}

// A clock that moves one nanosecond on every reading, so two readings never agree.
class TickingClock final : public base::Clock {
 public:
  explicit TickingClock(base::Timestamp start) : nanos_(start.time_since_epoch().count()) {}
  base::Timestamp now() const override { return base::Timestamp{std::chrono::nanoseconds{nanos_.fetch_add(1)}}; }

 private:
  mutable std::atomic<std::int64_t> nanos_;
};

base::Timestamp deleted_at(const SessionRecord& record) {
  return std::get<session::FenceDeleted>(record.deletion_fence).deleted_at;
}

TEST(ManagedSessionEvents, WithoutPublicationsEachCommandIsThePlainOne) {
  ManagedFixture f;
  auto created = create(f.store, {});
  ASSERT_EQ(outcome(created), "ok");
  EXPECT_EQ(created->updated_at, at(1000));
  EXPECT_EQ(f.receipt("k-create-s1", "fp-create").value(), *created);
  f.clock->set(at(1100));
  auto updated = update(f.store, change(1), {});
  ASSERT_EQ(outcome(updated), "ok");
  EXPECT_EQ(updated->updated_at, at(1100));
  EXPECT_EQ(updated->revision, 2u);
  ASSERT_EQ(outcome(fence(f.store)), "ok");
  f.clock->set(at(1200));
  auto tombstone_record = tombstone(f.store, {});
  ASSERT_EQ(outcome(tombstone_record), "ok");
  EXPECT_EQ(tombstone_record->updated_at, at(1200));
  EXPECT_EQ(tombstone_record->revision, 4u);
  // The deletion command's receipt now holds the tombstone.
  EXPECT_EQ(f.receipt("k-delete-s1", "fp-delete").value(), *tombstone_record);
  EXPECT_EQ(f.count("host_event_publication_outbox"), 0);
}

TEST(ManagedSessionEvents, PublicationsOfOneMutationShareOneInstant) {
  const std::string split = "session record conflict: session mutation publications must share one occurred_at";
  const Publications apart = {changed("x", at(5)), changed("y", at(5, 1))};
  struct Case {
    const char* name;
    std::function<void(ManagedFixture&)> seed;
    std::function<session::StoreResult<SessionRecord>(ManagedFixture&)> run;
    std::string error;
  };
  const auto seeded = [](ManagedFixture& f) { ASSERT_EQ(outcome(create(f.store, {})), "ok"); };
  const std::vector<Case> cases = {
      {"create", [](ManagedFixture&) {}, [&](ManagedFixture& f) { return create(f.store, apart); }, split},
      {"update", seeded, [&](ManagedFixture& f) { return update(f.store, change(1), apart); }, split},
      {"tombstone",
       [&](ManagedFixture& f) {
         seeded(f);
         ASSERT_EQ(outcome(fence(f.store)), "ok");
       },
       [&](ManagedFixture& f) { return tombstone(f.store, apart); }, split},
      {"a revision conflict comes first", seeded, [&](ManagedFixture& f) { return update(f.store, change(7), apart); },
       "session record conflict: expected revision 7, current 1"},
      {"a deleting session comes first",
       [&](ManagedFixture& f) {
         seeded(f);
         ASSERT_EQ(outcome(fence(f.store)), "ok");
       },
       [&](ManagedFixture& f) { return update(f.store, change(2), apart); },
       "session record conflict: session is deleting or deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedFixture f;
    c.seed(f);
    const auto sessions = f.text("SELECT group_concat(record, '|') FROM session_records");
    const auto receipts = f.text("SELECT group_concat(record, '|') FROM session_mutation_receipts");
    EXPECT_EQ(outcome(c.run(f)), c.error);
    EXPECT_EQ(f.text("SELECT group_concat(record, '|') FROM session_records"), sessions);
    EXPECT_EQ(f.text("SELECT group_concat(record, '|') FROM session_mutation_receipts"), receipts);
    EXPECT_EQ(f.count("host_event_publication_outbox"), 0);
  }

  // All at one past instant: the session records exactly that instant.
  ManagedFixture f;
  const auto past = at(5, 123);
  auto created = create(f.store, {changed("x", past), changed("y", past)});
  ASSERT_EQ(outcome(created), "ok");
  EXPECT_EQ(created->updated_at, past);
  EXPECT_EQ(f.load().updated_at, past);
  EXPECT_EQ(f.count("host_event_publication_outbox"), 2);
}

TEST(ManagedSessionEvents, ReplaysOfCreateAndUpdate) {
  ManagedFixture f;
  auto created = create(f.store, {changed("created")});
  ASSERT_EQ(outcome(created), "ok");
  auto renamed = change(1);
  renamed.title = std::optional<std::string>("renamed");
  f.clock->set(at(1100));
  auto updated = update(f.store, renamed, {changed("updated", at(6))});
  ASSERT_EQ(outcome(updated), "ok");
  EXPECT_EQ(updated->updated_at, at(6));
  EXPECT_EQ(f.count("host_event_publication_outbox"), 2);

  // Pending or already in the log, the same publications add nothing.
  EXPECT_EQ(create(f.store, {changed("created")}).value(), *created);
  ASSERT_TRUE(await(f.store.materialize_host_event_publications(1)).has_value());
  EXPECT_EQ(create(f.store, {changed("created")}).value(), *created);
  EXPECT_EQ(update(f.store, renamed, {changed("updated", at(6))}).value(), *updated);
  EXPECT_EQ(f.count("host_event_publication_outbox"), 1);
  EXPECT_EQ(f.count("host_event_records"), 1);

  struct Case {
    const char* name;
    std::function<session::StoreResult<SessionRecord>()> replay;
    std::string key;
  };
  auto created_other = changed("created");
  created_other.projection = base::Json{{"identity", "other"}};
  auto updated_other = changed("updated", at(6));
  updated_other.projection = base::Json{{"identity", "other"}};
  const std::vector<Case> cases = {
      {"create, event in the log", [&] { return create(f.store, {changed("new"), created_other}); },
       created_other.publication_key.value},
      {"update, event pending", [&] { return update(f.store, renamed, {updated_other}); },
       updated_other.publication_key.value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto session = f.load();
    EXPECT_EQ(outcome(c.replay()), "session record conflict: host event publication conflict for " + c.key);
    EXPECT_EQ(f.load(), session);
    EXPECT_EQ(f.receipt("k-create-s1", "fp-create").value(), *created);
    EXPECT_EQ(f.receipt("k-update", "fp-update").value(), *updated);
    EXPECT_EQ(f.count("host_event_publication_outbox"), 1);
  }
}

TEST(ManagedSessionEvents, TheIdempotentTombstoneNeedsTheDeletionReceipt) {
  ManagedFixture f;
  for (const std::string id : {"s1", "s2"}) {
    ASSERT_EQ(outcome(create(f.store, {}, id)), "ok");
    ASSERT_EQ(outcome(fence(f.store, id)), "ok");
  }
  const auto fenced = f.load();
  auto unknown = await(f.store.tombstone_session_idempotent_with_host_events(core::SessionId("s1"), "fence-s1",
                                                                             "k-none", "fp-delete", {}));
  EXPECT_EQ(outcome(unknown), "session record not found: k-none");
  EXPECT_EQ(outcome(tombstone(f.store, {}, "s1", "s2")),
            "session record conflict: session deletion receipt target mismatch");
  EXPECT_EQ(outcome(await(f.store.tombstone_session_idempotent_with_host_events(
                core::SessionId("s1"), "fence-s1", "k-delete-s1", "fp-other", {}))),
            "session idempotency conflict: k-delete-s1");
  EXPECT_EQ(f.load(), fenced);

  f.clock->set(at(1300));
  auto done = tombstone(f.store, {changed("deleted", at(7))});
  ASSERT_EQ(outcome(done), "ok");
  EXPECT_EQ(done->updated_at, at(7));
  EXPECT_EQ(deleted_at(*done), at(7));
  EXPECT_EQ(done->revision, fenced.revision + 1);
  EXPECT_EQ(f.receipt("k-delete-s1", "fp-delete").value(), *done);
  // A repeat of the fence acquisition now answers with the tombstone too.
  EXPECT_EQ(await(f.store.acquire_session_deletion_fence(core::SessionId("s1"), 1, "fence-s1", "ops", "k-delete-s1",
                                                         "fp-delete"))
                .value(),
            *done);
  EXPECT_EQ(f.load(), *done);
  f.clock->set(at(1400));
  EXPECT_EQ(tombstone(f.store, {changed("deleted", at(7))}).value(), *done);
  EXPECT_EQ(f.count("host_event_publication_outbox"), 1);
}

TEST(ManagedSessionEvents, TheIdempotentAndThePlainTombstoneSideBySide) {
  ManagedFixture f;
  f.store = f.store.with_clock(std::make_shared<TickingClock>(at(2000)));
  for (const std::string id : {"plain", "idem"}) {
    ASSERT_EQ(outcome(create(f.store, {}, id)), "ok");
    ASSERT_EQ(outcome(fence(f.store, id)), "ok");
  }
  const auto plain_fenced = f.receipt("k-delete-plain", "fp-delete").value().value();

  // 1. Only the idempotent one needs the deletion command's receipt, even with the right fence id.
  EXPECT_EQ(outcome(await(f.store.tombstone_session_idempotent_with_host_events(
                core::SessionId("idem"), "fence-idem", "k-none", "fp-delete", {}))),
            "session record not found: k-none");
  auto plain = await(f.store.tombstone_session(core::SessionId("plain"), "fence-plain"));
  auto idem = tombstone(f.store, {}, "idem", "idem");
  ASSERT_EQ(outcome(plain), "ok");
  ASSERT_EQ(outcome(idem), "ok");

  // 2. Only the idempotent one leaves its receipt holding the tombstone.
  EXPECT_EQ(f.receipt("k-delete-plain", "fp-delete").value(), plain_fenced);
  EXPECT_EQ(f.receipt("k-delete-idem", "fp-delete").value(), *idem);

  // 3. Two readings of the clock against one instant.
  EXPECT_LT(deleted_at(*plain), plain->updated_at);
  EXPECT_EQ(deleted_at(*idem), idem->updated_at);

  // 4. A repeat of the plain one only commits; the idempotent one rewrites its receipt and passes
  // its publications through the outbox again.
  f.execute("UPDATE session_mutation_receipts SET record = (SELECT record FROM session_mutation_receipts WHERE "
            "idempotency_key = 'k-create-idem') WHERE idempotency_key = 'k-delete-idem'");
  EXPECT_EQ(await(f.store.tombstone_session(core::SessionId("plain"), "fence-plain")).value(), *plain);
  EXPECT_EQ(tombstone(f.store, {changed("late", at(8), "idem")}, "idem", "idem").value(), *idem);
  EXPECT_EQ(f.receipt("k-delete-plain", "fp-delete").value(), plain_fenced);
  EXPECT_EQ(f.receipt("k-delete-idem", "fp-delete").value(), *idem);
  EXPECT_EQ(f.count("host_event_publication_outbox"), 1);
}

TEST(ManagedSessionEvents, TheLogReplaysMutationsInCommitOrder) {
  TwoHosts hosts;
  ASSERT_EQ(outcome(create(hosts.first, {changed("created", at(1))})), "ok");
  ASSERT_EQ(outcome(create(hosts.second, {changed("other", at(1), "s2")}, "s2")), "ok");
  ASSERT_EQ(outcome(update(hosts.second, change(1), {changed("updated", at(2))})), "ok");
  ASSERT_EQ(outcome(fence(hosts.first)), "ok");
  ASSERT_EQ(outcome(tombstone(hosts.second, {changed("deleted", at(3))})), "ok");
  ASSERT_EQ(await(hosts.first.materialize_host_event_publications(500)).value().size(), 4u);

  auto page = await(hosts.second.replay_host_events(
      session::DurableHostEventQuery{.scope = session::SessionScope{.session_id = core::SessionId("s1")},
                                     .classes = {session::DurableHostEventClass::session_changed},
                                     .limit = 10}));
  ASSERT_EQ(outcome(page), "ok");
  std::vector<std::string> keys;
  std::vector<std::uint64_t> positions;
  for (const auto& record : page->records) {
    keys.push_back(record.publication_key.value);
    positions.push_back(record.position);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{changed("created", at(1)).publication_key.value,
                                            changed("updated", at(2)).publication_key.value,
                                            changed("deleted", at(3)).publication_key.value}));
  EXPECT_EQ(positions, (std::vector<std::uint64_t>{1, 3, 4}));
  EXPECT_EQ(hosts.outside_check(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvantis::storage
