// The host-event outbox and log: enqueue inside a change's transaction, exactly-once
// materialization under consecutive positions, and reads of the log by position.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvantis/storage/rows/host_events.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/store/coordination_testing.hpp"
#include "quorvantis/storage/transactions/host_event_replay.hpp"

namespace quorvantis::storage {
namespace {

using session::DurableHostEventClass;
using session::DurableHostEventQuery;
using session::DurableHostEventScope;
using session::PendingHostEventPublication;
using session::SessionStoreError;
using testing::at;
using testing::await;
using testing::TwoHosts;

PendingHostEventPublication publication(const std::string& identity,
                                        DurableHostEventScope scope = session::GlobalScope{},
                                        DurableHostEventClass event_class = DurableHostEventClass::session_changed,
                                        base::Timestamp occurred_at = at(5, 123'000'000)) {
  return PendingHostEventPublication::create(identity, 0, std::move(scope), event_class,
                                             base::Json{{"identity", identity}}, occurred_at)
      .value();
}

session::SessionScope session_scope(const std::string& id) { return {.session_id = core::SessionId(id)}; }
session::RunScope run_scope(const std::string& session, const std::string& run) {
  return {.session_id = core::SessionId(session), .run_id = core::RunId(run)};
}

std::int64_t last_sequence(TwoHosts& hosts) {
  return std::stoll(hosts.text("SELECT last_sequence || '' FROM host_event_outbox_state"));
}

std::vector<std::uint64_t> positions(const std::vector<session::DurableHostEventRecord>& records) {
  std::vector<std::uint64_t> out;
  for (const auto& record : records) out.push_back(record.position);
  return out;
}

TEST(HostEventOutbox, EnqueueCases) {
  const auto a = publication("a");
  const auto b = publication("b");
  auto b_later = b;
  b_later.occurred_at += std::chrono::nanoseconds(1);
  auto a_changed = a;
  a_changed.projection = base::Json{{"identity", "changed"}};

  struct Case {
    std::string name;
    std::vector<PendingHostEventPublication> before;
    bool materialize_before = false;
    std::vector<PendingHostEventPublication> list;
    std::string error;  // empty: succeeds
    std::int64_t outbox_rows;
    std::int64_t sequence_after;
  };
  const std::vector<Case> cases = {
      {"one publication twice in a list", {}, false, {a, a}, "", 1, 1},
      {"the same key 1 ns apart", {}, false, {a, b, b_later}, "session record conflict: host event publication conflict for " + b.publication_key.value, 0, 0},
      {"already pending", {a}, false, {a, b}, "", 2, 2},
      {"already materialized", {a}, true, {a}, "", 0, 1},
      {"an empty list", {a}, false, {}, "", 1, 1},
      {"a pending key with other content", {a}, false, {b, a_changed}, "session record conflict: host event publication conflict for " + a.publication_key.value, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoHosts hosts;
    if (!c.before.empty()) {
      ASSERT_TRUE(await(hosts.first.enqueue_host_event_publications(c.before)).has_value());
    }
    if (c.materialize_before) {
      ASSERT_TRUE(await(hosts.first.materialize_host_event_publications(500)).has_value());
    }
    auto enqueued = await(hosts.second.enqueue_host_event_publications(c.list));
    if (c.error.empty()) {
      EXPECT_TRUE(enqueued.has_value()) << enqueued.error().display();
    } else {
      ASSERT_FALSE(enqueued.has_value());
      EXPECT_EQ(enqueued.error().display(), c.error);
    }
    EXPECT_EQ(hosts.count("host_event_publication_outbox"), c.outbox_rows);
    EXPECT_EQ(last_sequence(hosts), c.sequence_after);
    // Whatever was already logged is never logged twice.
    ASSERT_TRUE(await(hosts.first.materialize_host_event_publications(500)).has_value());
    EXPECT_EQ(hosts.text("SELECT (COUNT(DISTINCT publication_key) = COUNT(*)) || '' FROM host_event_records"), "1");
  }
}

TEST(HostEventOutbox, AChangedPublicationRollsTheCallersChangeBack) {
  TwoHosts hosts;
  const auto a = publication("a");
  ASSERT_TRUE(await(hosts.first.enqueue_host_event_publications({a})).has_value());
  ASSERT_TRUE(await(hosts.first.materialize_host_event_publications(10)).has_value());
  auto changed = a;
  changed.projection = base::Json{{"identity", "changed"}};

  auto outcome = await(hosts.second.run_locked(immediate([changed](sqlite::Connection& connection) {
    auto written = connection.execute("INSERT INTO session_records VALUES ('s1', '{}', 't', 't')");
    EXPECT_TRUE(written.has_value());
    return host_events::enqueue_host_event_publications_in_transaction(connection, {publication("fresh"), changed});
  })));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().detail(), "host event publication conflict for " + a.publication_key.value);
  EXPECT_EQ(hosts.count("session_records"), 0);
  EXPECT_EQ(hosts.count("host_event_publication_outbox"), 0);
  EXPECT_EQ(last_sequence(hosts), 1);
}

TEST(HostEventOutbox, SequencesAndPositionsOnlyGrow) {
  TwoHosts hosts;
  const auto a = publication("a", session_scope("session_1"), DurableHostEventClass::run_changed, at(7, 500));
  ASSERT_TRUE(await(hosts.first.enqueue_host_event_publications({a})).has_value());
  EXPECT_EQ(hosts.text("SELECT enqueue_sequence || ' ' || created_at || ' ' || occurred_at FROM "
                       "host_event_publication_outbox"),
            "1 2026-07-21T10:15:07.000000500+00:00 2026-07-21T10:15:07.000000500+00:00");
  EXPECT_EQ(await(hosts.second.pending_host_event_publications(1)).value(), std::vector{a});
  EXPECT_EQ(await(hosts.second.pending_host_event_publications(1)).value(), std::vector{a});
  ASSERT_TRUE(await(hosts.first.materialize_host_event_publications(1)).has_value());
  ASSERT_TRUE(await(hosts.first.enqueue_host_event_publications({publication("b")})).has_value());
  EXPECT_EQ(hosts.text("SELECT enqueue_sequence || '' FROM host_event_publication_outbox"), "2");

  // The log continues at 2; A, B, C with limit 2, then C alone.
  ASSERT_TRUE(await(hosts.first.materialize_host_event_publications(500)).has_value());
  ASSERT_TRUE(await(hosts.first.enqueue_host_event_publications(
                        {publication("c1"), publication("c2"), publication("c3")}))
                  .has_value());
  auto first = await(hosts.second.materialize_host_event_publications(2));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(positions(*first), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(first->front().publication_key, publication("c1").publication_key);
  auto rest = await(hosts.first.materialize_host_event_publications(2));
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(positions(*rest), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(rest->front().pending_projection(), publication("c3"));

  auto empty = await(hosts.first.materialize_host_event_publications(1));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(hosts.text("SELECT last_position || '' FROM host_event_log_state"), "5");
  EXPECT_TRUE(hosts.outside_check().empty());
}

TEST(HostEventOutbox, BatchLimits) {
  TwoHosts hosts;
  const std::string refusal = "session store failed: host event batch limit must be between 1 and 500";
  for (const std::size_t limit : {0, 501}) {
    auto pending = await(hosts.first.pending_host_event_publications(limit));
    ASSERT_FALSE(pending.has_value());
    EXPECT_EQ(pending.error().display(), refusal);
    auto materialized = await(hosts.first.materialize_host_event_publications(limit));
    ASSERT_FALSE(materialized.has_value());
    EXPECT_EQ(materialized.error().display(), refusal);
  }
  EXPECT_TRUE(await(hosts.first.pending_host_event_publications(500)).has_value());
  EXPECT_TRUE(await(hosts.first.materialize_host_event_publications(1)).has_value());
}

// A log of: 1 session_1/session_changed, 2 session_1 run_1/run_changed, 3 global/diagnostic,
// 4 session_1 run_2/output_available, 5 session_2/session_changed, 6 session_1/run_changed.
void seed_log(TwoHosts& hosts) {
  const std::vector<PendingHostEventPublication> events = {
      publication("e1", session_scope("session_1"), DurableHostEventClass::session_changed),
      publication("e2", run_scope("session_1", "run_1"), DurableHostEventClass::run_changed),
      publication("e3", session::GlobalScope{}, DurableHostEventClass::diagnostic),
      publication("e4", run_scope("session_1", "run_2"), DurableHostEventClass::output_available),
      publication("e5", session_scope("session_2"), DurableHostEventClass::session_changed),
      publication("e6", session_scope("session_1"), DurableHostEventClass::run_changed),
  };
  ASSERT_TRUE(await(hosts.first.enqueue_host_event_publications(events)).has_value());
  ASSERT_TRUE(await(hosts.first.materialize_host_event_publications(500)).has_value());
}

const std::set<DurableHostEventClass> kAllClasses = {
    DurableHostEventClass::session_changed,       DurableHostEventClass::run_changed,
    DurableHostEventClass::output_available,      DurableHostEventClass::transcript_changed,
    DurableHostEventClass::approval_changed,      DurableHostEventClass::deferred_changed,
    DurableHostEventClass::clarification_changed, DurableHostEventClass::environment_changed,
    DurableHostEventClass::diagnostic};

DurableHostEventQuery query(DurableHostEventScope scope, std::set<DurableHostEventClass> classes,
                            std::optional<std::uint64_t> after, std::size_t limit) {
  return DurableHostEventQuery{.scope = std::move(scope), .classes = std::move(classes), .after_position = after,
                               .limit = limit};
}

TEST(HostEventReplay, PagesByPosition) {
  TwoHosts hosts;
  ASSERT_TRUE(await(hosts.first.enqueue_host_event_publications(
                        {publication("p1"), publication("p2"), publication("p3"), publication("p4"), publication("p5")}))
                  .has_value());
  ASSERT_TRUE(await(hosts.first.materialize_host_event_publications(500)).has_value());
  struct Page {
    std::optional<std::uint64_t> after;
    std::vector<std::uint64_t> positions;
    std::optional<std::uint64_t> next;
    bool more;
  };
  for (const auto& page : std::vector<Page>{{std::nullopt, {1, 2}, 2, true},
                                            {2, {3, 4}, 4, true},
                                            {4, {5}, 5, false},
                                            {3, {4, 5}, 5, false},
                                            {5, {}, 5, false}}) {
    auto read = await(hosts.second.replay_host_events(query(session::GlobalScope{}, kAllClasses, page.after, 2)));
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(positions(read->records), page.positions);
    EXPECT_EQ(read->next_after_position, page.next);
    EXPECT_EQ(read->has_more, page.more);
  }
  auto from_start = await(hosts.first.replay_host_events(
      query(session::GlobalScope{}, {DurableHostEventClass::diagnostic}, std::nullopt, 2)));
  ASSERT_TRUE(from_start.has_value());
  EXPECT_TRUE(from_start->records.empty());
  EXPECT_EQ(from_start->next_after_position, std::nullopt);
}

TEST(HostEventReplay, FiltersByScopeAndClass) {
  TwoHosts hosts;
  seed_log(hosts);
  struct Filter {
    std::string name;
    DurableHostEventScope scope;
    std::set<DurableHostEventClass> classes;
    std::vector<std::uint64_t> positions;
  };
  const std::vector<Filter> filters = {
      {"global", session::GlobalScope{}, kAllClasses, {1, 2, 3, 4, 5, 6}},
      {"a session with its runs' events", session_scope("session_1"), kAllClasses, {1, 2, 4, 6}},
      {"a run without the session's", run_scope("session_1", "run_1"), kAllClasses, {2}},
      {"classes across gaps", session::GlobalScope{}, {DurableHostEventClass::session_changed}, {1, 5}},
      {"a session and two classes", session_scope("session_1"),
       {DurableHostEventClass::run_changed, DurableHostEventClass::output_available}, {2, 4, 6}},
  };
  for (const auto& filter : filters) {
    SCOPED_TRACE(filter.name);
    std::vector<std::uint64_t> seen;
    std::optional<std::uint64_t> after;
    // One event per page, so every page boundary lands on a gap of the filter.
    for (;;) {
      auto page = await(hosts.first.replay_host_events(query(filter.scope, filter.classes, after, 1)));
      ASSERT_TRUE(page.has_value());
      for (const auto& record : page->records) seen.push_back(record.position);
      after = page->next_after_position;
      if (!page->has_more) break;
    }
    EXPECT_EQ(seen, filter.positions);
  }
}

// A global page over several classes holds the first matching events after its position, wherever
// they lie: in a dense stretch, after long runs of other classes, or up to the log's end.
TEST(HostEventReplay, GlobalPagesOverSeveralClassesAcrossSparseStretches) {
  TwoHosts hosts;
  // d: diagnostic, r: run_changed, o: output_available, s: session_changed.
  const std::string classes_by_position = "rorooddddddddddrdoddddddddddddrssroodddddddro";
  const auto class_of = [](char c) {
    switch (c) {
      case 'r': return DurableHostEventClass::run_changed;
      case 'o': return DurableHostEventClass::output_available;
      case 's': return DurableHostEventClass::session_changed;
      default: return DurableHostEventClass::diagnostic;
    }
  };
  std::vector<PendingHostEventPublication> events;
  for (std::size_t i = 0; i < classes_by_position.size(); ++i) {
    events.push_back(publication("e" + std::to_string(i), session::GlobalScope{}, class_of(classes_by_position[i])));
  }
  ASSERT_TRUE(await(hosts.first.enqueue_host_event_publications(events)).has_value());
  ASSERT_TRUE(await(hosts.first.materialize_host_event_publications(500)).has_value());

  for (const std::string wanted : {"ro", "ros", "rosd"}) {
    std::set<DurableHostEventClass> classes;
    for (const char c : wanted) classes.insert(class_of(c));
    for (std::uint64_t after = 0; after <= classes_by_position.size(); ++after) {
      std::vector<std::uint64_t> matching;
      for (std::uint64_t position = after + 1; position <= classes_by_position.size(); ++position) {
        if (wanted.find(classes_by_position[position - 1]) != std::string::npos) matching.push_back(position);
      }
      for (const std::size_t limit : {1, 2, 3, 5, 12}) {
        SCOPED_TRACE(wanted + " after " + std::to_string(after) + " limit " + std::to_string(limit));
        const auto from = after == 0 ? std::nullopt : std::optional(after);
        auto page = await(hosts.second.replay_host_events(query(session::GlobalScope{}, classes, from, limit)));
        ASSERT_TRUE(page.has_value()) << page.error().display();
        const std::vector<std::uint64_t> expected(matching.begin(),
                                                  matching.begin() + std::min(limit, matching.size()));
        EXPECT_EQ(positions(page->records), expected);
        EXPECT_EQ(page->has_more, matching.size() > limit);
        EXPECT_EQ(page->next_after_position, expected.empty() ? from : std::optional(expected.back()));
      }
    }
  }
}

TEST(HostEventReplay, QueryBoundsFailBeforeTheDatabase) {
  TwoHosts hosts;
  auto guard = hosts.first.lock();  // held: a query that reached the database would never finish
  ASSERT_TRUE(guard.has_value());
  const std::vector<std::pair<DurableHostEventQuery, std::string>> cases = {
      {query(session::GlobalScope{}, kAllClasses, std::nullopt, 0),
       "durable host event query limit must be between 1 and 500"},
      {query(session::GlobalScope{}, kAllClasses, std::nullopt, 501),
       "durable host event query limit must be between 1 and 500"},
      {query(session::GlobalScope{}, {}, std::nullopt, 1), "durable host event query requires at least one event class"},
      {query(session::GlobalScope{}, kAllClasses, std::uint64_t{1} << 63, 1),
       "durable host event position exceeds 9223372036854775807"},
  };
  for (const auto& [bad, text] : cases) {
    auto read = await(hosts.first.replay_host_events(bad));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().detail(), text);
  }
  auto fence = await(hosts.first.host_event_fence(session::GlobalScope{}, {}));
  ASSERT_FALSE(fence.has_value());
  EXPECT_EQ(fence.error().detail(), "durable host event selection requires at least one event class");
}

TEST(HostEventReplay, Fence) {
  TwoHosts hosts;
  const std::vector<DurableHostEventClass> run_classes = {DurableHostEventClass::run_changed};
  EXPECT_EQ(await(hosts.first.host_event_fence(session::GlobalScope{}, run_classes)).value(), std::nullopt);
  seed_log(hosts);
  EXPECT_EQ(await(hosts.first.host_event_fence(session_scope("session_2"), run_classes)).value(), std::nullopt);
  EXPECT_EQ(await(hosts.first.host_event_fence(session_scope("session_1"), run_classes)).value(), 6u);
  const std::vector<DurableHostEventClass> twice = {DurableHostEventClass::session_changed,
                                                    DurableHostEventClass::session_changed};
  const auto fence = await(hosts.first.host_event_fence(session::GlobalScope{}, twice)).value();
  EXPECT_EQ(fence, 5u);
  EXPECT_EQ(await(hosts.first.host_event_fence(session::GlobalScope{}, {DurableHostEventClass::session_changed}))
                .value(),
            fence);

  ASSERT_TRUE(await(hosts.second.enqueue_host_event_publications(
                        {publication("later", session_scope("session_2"), DurableHostEventClass::session_changed)}))
                  .has_value());
  ASSERT_TRUE(await(hosts.second.materialize_host_event_publications(5)).has_value());
  auto after_fence = await(hosts.first.replay_host_events(
      query(session::GlobalScope{}, {DurableHostEventClass::session_changed}, fence, 10)));
  ASSERT_TRUE(after_fence.has_value());
  EXPECT_EQ(positions(after_fence->records), (std::vector<std::uint64_t>{7}));
}

TEST(HostEventReplay, StatementText) {
  auto statement = host_events::filtered_event_sql(
      "SELECT record", session_scope("session_1"),
      {DurableHostEventClass::output_available, DurableHostEventClass::run_changed}, 9, 3);
  ASSERT_TRUE(statement.has_value());
  EXPECT_EQ(statement->sql,
            "SELECT record FROM host_event_records\n         WHERE session_id = ? AND position > ? AND +event_class IN "
            "(?, ?) ORDER BY position ASC LIMIT ?");
  using P = std::variant<std::int64_t, std::string>;
  EXPECT_EQ(statement->parameters,
            (std::vector<P>{P("session_1"), P(std::int64_t{9}), P("run_changed"), P("output_available"),
                            P(std::int64_t{3})}));

  auto fence = host_events::filtered_event_sql("SELECT MAX(position)", run_scope("s", "r"),
                                               {DurableHostEventClass::diagnostic}, std::nullopt, std::nullopt);
  ASSERT_TRUE(fence.has_value());
  EXPECT_EQ(fence->sql,
            "SELECT MAX(position) FROM host_event_records\n         WHERE scope_kind = 'run' AND session_id = ? AND "
            "run_id = ? AND position > ? AND +event_class IN (?)");
  EXPECT_EQ(fence->parameters, (std::vector<P>{P("s"), P("r"), P(std::int64_t{0}), P("diagnostic")}));

  for (const auto& [after, limit] : std::vector<std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>>{
           {std::uint64_t{1} << 63, std::nullopt}, {std::nullopt, std::uint64_t{1} << 63}}) {
    auto refused = host_events::filtered_event_sql("SELECT record", session::GlobalScope{}, kAllClasses, after, limit);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().detail(), "out of range integral type conversion attempted");
  }
}

// A scoped page walks its scope's index, whatever the number of classes: through the class index a
// narrow filter would read every other session's events of that class. A global page over several
// classes merges their ranges of the class index, with no sort.
TEST(HostEventReplay, ScopedPagesUseTheScopeIndex) {
  auto store = SqliteSessionStore::in_memory().value();
  auto guard = store.lock().value();
  const std::vector<std::pair<DurableHostEventScope, std::string>> cases{
      {session_scope("s"), "ix_host_event_records_session_position"},
      {run_scope("s", "r"), "ix_host_event_records_run_position"},
      {session::GlobalScope{}, "ix_host_event_records_class_position"}};
  for (const auto& [scope, index] : cases) {
    for (const auto& classes : std::vector<std::set<DurableHostEventClass>>{
             {DurableHostEventClass::run_changed},
             {DurableHostEventClass::run_changed, DurableHostEventClass::output_available}}) {
      const bool merged = std::holds_alternative<session::GlobalScope>(scope) && classes.size() > 1;
      auto page = host_events::filtered_event_sql("SELECT record", scope, classes, 0, 501).value();
      auto plan = guard->prepare("EXPLAIN QUERY PLAN " + page.sql).value();
      std::string detail;
      while (plan.step().value()) detail += plan.text(3).value() + "\n";
      EXPECT_NE(detail.find((merged ? "USING COVERING INDEX " : "USING INDEX ") + index + " "), std::string::npos)
          << detail;
      EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;
    }
  }
}

// The direct reader of a log row gives what the record's codec gives, or the codec's own failure.
TEST(HostEventReplay, RowReaderAgreesWithTheCodec) {
  const auto written = [](DurableHostEventScope scope, base::Json projection) {
    const auto pending = publication("reader", std::move(scope), DurableHostEventClass::output_available);
    const session::DurableHostEventRecord record{.position = 42,
                                                 .publication_key = pending.publication_key,
                                                 .event_id = pending.event_id,
                                                 .scope = pending.scope,
                                                 .event_class = pending.event_class,
                                                 .projection = std::move(projection),
                                                 .occurred_at = pending.occurred_at};
    return sqlite::serialize_json_record(record).value();
  };
  const auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const auto global = written(session::GlobalScope{}, base::Json{{"identity", "x"}});
  std::vector<std::pair<std::string, std::string>> cases = {
      {"global", global},
      {"session", written(session_scope("session_1"), base::Json::object())},
      {"run", written(run_scope("session_1", "run_1"), base::Json::array({1, "two", nullptr}))},
      {"a projection holding the time's key",
       written(session::GlobalScope{}, base::Json{{"occurred_at", "2026-01-01T00:00:00Z"}, {"q", "\"}}"}})},
      {"escaped and non-ASCII strings", written(session_scope("s\u00e9\"q"), base::Json{{"k", "\u00e9"}})},
      {"null projection", replaced(global, R"("projection":{"identity":"x"})", R"("projection":null)")},
      {"spaces", replaced(global, R"("position":42)", R"("position": 42)")},
      {"leading zero", replaced(global, R"("position":42)", R"("position":042)")},
      {"unknown key", replaced(global, R"("position":42)", R"("position":42,"extra":1)")},
      {"repeated time", replaced(global, R"("occurred_at")", R"("occurred_at":"x","occurred_at")")},
      {"unknown class", replaced(global, "output_available", "unheard_of")},
      {"bad time", replaced(global, "2026-07-21T10:15:05.123Z", "yesterday")},
      {"other schema", replaced(global, "durable_host_event", "durable_host_events")},
      {"truncated", global.substr(0, global.size() - 1)},
      // Deep enough for the whole text to pass the nesting limit, though the projection alone does not.
      {"a projection nested to the limit",
       replaced(global, R"("projection":{"identity":"x"})",
                "\"projection\":" + std::string(127, '[') + std::string(127, ']'))},
  };
  // Text after the projection that is no member, after a space and after a NUL byte (where the JSON
  // library would stop reading the projection alone).
  for (const char* after : {" ", "\0"}) {
    cases.emplace_back(
        std::string("text after the projection, after ") + (*after == ' ' ? "a space" : "a NUL"),
        std::string(R"({"schema":"quorvantis.session.durable_host_event","version":1,"payload":{"position":42,)"
                    R"("publication_key":"","event_id":"evt-1","scope":{"kind":"global"},"event_class":"session_changed",)"
                    R"("projection":{"n":1,"run6-07-21T10:1hear:beat_ate_expHires_at":"2026-07-21T12:15abFIF:00.123Z"})") +
            std::string(after, 1) +
            R"(eexecution_sion_id":"s","pprofile":"r"},"occurred_at":"2026-07-21T10:15:00.500Z"}})");
  }
  // A byte the direct reader must decline, at every offset of a word of a long id.
  std::vector<std::pair<std::string, std::string>> long_ids = cases;
  const auto event_id_of = [](const std::string& text) {
    constexpr std::string_view kKey = "\"event_id\":\"";
    const auto start = text.find(kKey) + kKey.size();
    return text.substr(start, text.find('"', start) - start);
  };
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (const auto& [what, inserted] : std::vector<std::pair<std::string, std::string>>{
             {"escape", "\\u0041"}, {"control", "\x01"}, {"non-ASCII", "\xc3\xa9"}}) {
      const std::string id = "event-sha256:0123456789abcdef0123456789";
      long_ids.emplace_back(what + " at " + std::to_string(offset),
                            replaced(global, event_id_of(global),
                                     id.substr(0, offset) + inserted + id.substr(offset)));
    }
  }
  for (const auto& [name, text] : long_ids) {
    SCOPED_TRACE(name);
    const auto direct = host_events::read_host_event_record(text);
    const auto generic = sqlite::deserialize_json_record<session::DurableHostEventRecord>(text);
    ASSERT_EQ(direct.has_value(), generic.has_value());
    if (direct) {
      EXPECT_TRUE(sqlite::same_record_value(*direct, *generic));
    } else {
      EXPECT_EQ(direct.error().display(), generic.error().display());
    }
  }
}

// Enqueuers and materializers on two stores over one file: every publication reaches the log once,
// under positions 1..N with no gap.
TEST(HostEventOutbox, RaceOfTwoHosts) {
  TwoHosts hosts;
  constexpr int kWriters = 2;
  constexpr int kBatches = 20;
  constexpr int kPerBatch = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int writer = 0; writer < kWriters; ++writer) {
    threads.emplace_back([&, writer] {
      const auto& store = writer == 0 ? hosts.first : hosts.second;
      for (int batch = 0; batch < kBatches; ++batch) {
        std::vector<PendingHostEventPublication> list;
        for (int i = 0; i < kPerBatch; ++i) {
          // The writers overlap on half of their keys, as retries of one change would.
          const auto id = (i % 2 == 0 ? "shared-" : "own-" + std::to_string(writer) + "-") + std::to_string(batch) +
                          "-" + std::to_string(i);
          list.push_back(publication(id));
        }
        auto store_copy = store;
        if (!await(store_copy.enqueue_host_event_publications(list)).has_value()) ++failures;
      }
    });
    threads.emplace_back([&, writer] {
      auto store = writer == 0 ? hosts.first : hosts.second;
      for (int round = 0; round < kBatches; ++round) {
        if (!await(store.materialize_host_event_publications(7)).has_value()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (;;) {
    auto drained = await(hosts.first.materialize_host_event_publications(500));
    ASSERT_TRUE(drained.has_value());
    if (drained->empty()) break;
  }
  // Even indexes are shared: 3 of 5 per batch shared, 2 own per writer.
  const int expected = kBatches * (3 + 2 * kWriters);
  EXPECT_EQ(hosts.count("host_event_records"), expected);
  EXPECT_EQ(hosts.text("SELECT MIN(position) || ' ' || MAX(position) || ' ' || COUNT(DISTINCT publication_key) "
                       "FROM host_event_records"),
            "1 " + std::to_string(expected) + " " + std::to_string(expected));
  EXPECT_EQ(hosts.count("host_event_publication_outbox"), 0);
  EXPECT_EQ(hosts.text("SELECT last_position || '' FROM host_event_log_state"), std::to_string(expected));
  EXPECT_TRUE(hosts.outside_check().empty());
}

}  // namespace
}  // namespace quorvantis::storage
