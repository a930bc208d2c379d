#include "quorvantis/agent/durable/publication_flush.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "quorvantis/agent/durable/runtime_testing.hpp"

namespace quorvantis::agent::durable {
namespace {

using testing::DurableFixture;
using testing::kDurableSession;

using Strings = std::vector<std::string>;

std::string flush_outcome(const RunRecorder& recorder) {
  auto flushed = async::block_on(flush_pending_stream_publications(recorder));
  return flushed ? std::string("ok") : flushed.error().display();
}

// The outbox rows as "archive_pending/replay_pending", in run order.
std::string outbox(const DurableFixture& f) {
  return f.sql("SELECT archive_pending || '/' || replay_pending FROM stream_publication_outbox ORDER BY run_id");
}

TEST(PublicationFlush, DeliversWhatIsPendingAndReportsTheFirstFailure) {
  const auto archive_failure = stream::ReplayError::failed("archive is full");
  struct Case {
    std::string name;
    std::function<void(DurableFixture&)> arrange;
    bool with_replay_log;
    std::string outcome;
    Strings archive_calls;
    Strings replay_calls;
    Strings acknowledged;
    std::string outbox;
  };
  const auto publication_of = [](DurableFixture& f, const std::string& run) {
    return f.sql("SELECT publication_id FROM stream_publication_outbox WHERE run_id = '" + run + "'");
  };
  std::string first_publication;
  const std::vector<Case> cases = {
      {"nothing pending", [](DurableFixture&) {}, true, "ok", {}, {}, {}, ""},
      {"archive bound, no replay log",
       [&](DurableFixture& f) {
         f.seed_run("run_1");
         first_publication = publication_of(f, "run_1");
       },
       false,
       "publication {} requires missing replay sink",
       {"append_raw_records", "append_display_messages"},
       {},
       {"archive"},
       "0/1\n"},
      {"failing archive, no replay log: the archive's error wins",
       [&](DurableFixture& f) {
         f.seed_run("run_1");
         f.archive->fail("append_raw_records", 1, archive_failure);
       },
       false,
       archive_failure.display(),
       {"append_raw_records"},
       {},
       {},
       "1/1\n"},
      {"two failing publications: the first error, the second attempted",
       [&](DurableFixture& f) {
         f.seed_run("run_1");
         f.seed_run("run_2");
         f.archive->fail("append_raw_records", 1, archive_failure);
         f.archive->fail("append_raw_records", 2, stream::ReplayError::failed("second"));
       },
       true,
       archive_failure.display(),
       {"append_raw_records", "append_raw_records"},
       {"append", "append", "append", "append", "append", "append"},
       {"replay", "replay"},
       "1/0\n1/0\n"},
      {"the second replay event fails",
       [&](DurableFixture& f) {
         f.seed_run("run_1");
         f.replay->fail("append", 2, stream::ReplayError::failed("log is full"));
       },
       true,
       stream::ReplayError::failed("log is full").display(),
       {"append_raw_records", "append_display_messages"},
       {"append", "append"},
       {"archive"},
       "0/1\n"},
      {"a snapshot is archived too",
       [](DurableFixture& f) { f.seed_run("run_1", 3, true); },
       true,
       "ok",
       {"append_raw_records", "append_display_messages", "append_snapshot"},
       {"append", "append", "append"},
       {"archive", "replay"},
       ""},
  };
  for (const auto& c : cases) {
    DurableFixture f;
    c.arrange(f);
    auto expected_outcome = c.outcome;
    if (const auto at = expected_outcome.find("{}"); at != std::string::npos)
      expected_outcome.replace(at, 2, first_publication.substr(0, first_publication.size() - 1));
    EXPECT_EQ(flush_outcome(f.recorder(true, c.with_replay_log)), expected_outcome) << c.name;
    EXPECT_EQ(f.archive->operations(), c.archive_calls) << c.name;
    EXPECT_EQ(f.replay->operations(), c.replay_calls) << c.name;
    Strings acknowledged;
    for (const auto& call : f.store->calls()) {
      if (call.starts_with("acknowledge_stream_publication"))
        acknowledged.push_back(call.substr(call.rfind(", ") + 2, call.size() - call.rfind(", ") - 3));
    }
    EXPECT_EQ(acknowledged, c.acknowledged) << c.name;
    EXPECT_EQ(outbox(f), c.outbox) << c.name;
  }
}

TEST(PublicationFlush, AFailedListingDeliversNothing) {
  DurableFixture f;
  f.seed_run("run_1");
  f.store->fail("pending_stream_publications", 1, session::SessionStoreError::temporarily_unavailable("busy"));
  EXPECT_EQ(flush_outcome(f.recorder()),
            session::SessionStoreError::temporarily_unavailable("busy").display());
  EXPECT_TRUE(f.archive->calls().empty());
  EXPECT_TRUE(f.replay->calls().empty());
}

TEST(PublicationFlush, ALaterFlushDeliversTheRestOnce) {
  DurableFixture f;
  f.seed_run("run_1");
  f.replay->fail("append", 2, stream::ReplayError::failed("log is full"));
  EXPECT_NE(flush_outcome(f.recorder()), "ok");
  EXPECT_EQ(flush_outcome(f.recorder()), "ok");

  // The second flush repeated only the replay target, from its first event.
  EXPECT_EQ(f.archive->operations(), (Strings{"append_raw_records", "append_display_messages"}));
  EXPECT_EQ(f.replay->calls(), (Strings{"append(run:run_1)", "append(run:run_1)", "append(run:run_1)",
                                        "append(run:run_1)", "append(run:run_1)"}));
  EXPECT_EQ(f.sql("SELECT group_concat(sequence_no) FROM (SELECT sequence_no FROM stream_records "
                  "WHERE run_id = 'run_1' ORDER BY sequence_no)"),
            "1,2,3\n");
  EXPECT_EQ(f.sql("SELECT group_concat(sequence_no) FROM (SELECT sequence_no FROM display_message_records "
                  "WHERE scope = 'run:run_1' ORDER BY sequence_no)"),
            "1,2,3\n");
  EXPECT_EQ(f.sql("SELECT group_concat(sequence_no) FROM (SELECT sequence_no FROM replay_events "
                  "WHERE scope = 'run:run_1' ORDER BY sequence_no)"),
            "1,2,3\n");
  EXPECT_EQ(f.sql("SELECT COUNT(*) FROM stream_publication_outbox"), "0\n");
  EXPECT_EQ(std::string(kDurableSession), f.recorder().session_id);
}

}  // namespace
}  // namespace quorvantis::agent::durable
