#include "quorvantis/storage/sqlite/codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/session/approval.hpp"
#include "quorvantis/session/background.hpp"
#include "quorvantis/session/claim.hpp"
#include "quorvantis/session/host_events.hpp"
#include "quorvantis/session/publication.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/run_record.hpp"
#include "quorvantis/session/session_record.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"
#include "quorvantis/stream/replay.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::storage::sqlite {
namespace {

template <class T>
std::string read_error(std::string_view text) {
  auto read = deserialize_json_record<T>(text);
  if (read) return "read";
  return read.error().display();
}

const std::string kSessionV1 =
    R"({"session_id":"s","workspace":"/w","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})";
const std::string kRunV1 =
    R"({"session_id":"s","run_id":"r","conversation_id":"c","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})";
const std::string kApproval =
    R"({"approval_id":"a","session_id":"s","run_id":"r","action_id":"c","action_name":"rm","request":null,"status":"pending","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})";

std::string envelope(std::string_view schema, std::string_view version, std::string_view payload) {
  return R"({"schema":")" + std::string(schema) + R"(","version":)" + std::string(version) + R"(,"payload":)" +
         std::string(payload) + "}";
}

TEST(RecordCodec, ReaderRules) {
  using session::RunRecord;
  using session::SessionRecord;
  const auto session_env = [](std::string_view version) {
    return envelope("quorvantis.session.session_record", version, kSessionV1);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {read_error<SessionRecord>(session_env("1")), "read"},
      {read_error<RunRecord>(envelope("quorvantis.session.run_record", "1", kRunV1)), "read"},
      {read_error<SessionRecord>(session_env("3")),
       "session store failed: unsupported quorvantis.session.session_record version 3; supported version is 2"},
      {read_error<RunRecord>(envelope("quorvantis.runtime.checkpoint", "1", "{}")),
       "session store failed: expected durable schema quorvantis.session.run_record, received "
       "quorvantis.runtime.checkpoint"},
      {read_error<RunRecord>(envelope("quorvantis.runtime.checkpoint", "7", "{}")),
       "session store failed: expected durable schema quorvantis.session.run_record, received "
       "quorvantis.runtime.checkpoint"},
      {read_error<session::ApprovalRecord>(kApproval), "read"},
      {read_error<SessionRecord>(kSessionV1), "read"},
      {read_error<RunRecord>(kRunV1), "read"},
      {read_error<stream::ReplaySnapshot>(R"({"scope":"run:r","revision":1,"cursor":{"scope":"run:r","sequence":2}})"),
       "read"},
      {read_error<session::HitlResumeClaim>(R"({"claim_id":"c"})"),
       "session store failed: bare v0 JSON is not supported for durable schema quorvantis.session.hitl_resume_claim"},
      // "schema" without "version" is bare JSON, not a broken envelope.
      {read_error<session::HitlResumeClaim>(R"({"schema":"quorvantis.session.hitl_resume_claim"})"),
       "session store failed: bare v0 JSON is not supported for durable schema quorvantis.session.hitl_resume_claim"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);

  for (const auto version : {"-1", "1.5", R"("1")"}) {
    const auto error = read_error<SessionRecord>(session_env(version));
    EXPECT_TRUE(error.starts_with("session store failed: invalid durable JSON: ")) << version << ": " << error;
  }
  for (const auto text : {"", "not json"}) {
    const auto error = read_error<SessionRecord>(text);
    EXPECT_TRUE(error.starts_with("session store failed: invalid durable JSON: ")) << error;
    EXPECT_GT(error.size(), std::string_view("session store failed: invalid durable JSON: ").size()) << error;
  }

  auto snapshot = deserialize_json_record<stream::ReplaySnapshot>(
      R"({"scope":"run:r","revision":1,"cursor":{"scope":"run:r","sequence":2}})");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
  EXPECT_EQ(snapshot->cursor->family, stream::ReplayCursorFamily::display);
}

// Write, read back and write again: the bytes must not move.
template <class T>
void expect_stable(const T& value) {
  auto first = serialize_json_record(value);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(serialize_json_record(value), first);
  auto read = deserialize_json_record<T>(*first);
  ASSERT_TRUE(read.has_value()) << *first << ": " << read.error().display();
  EXPECT_EQ(serialize_json_record(*read), first) << T::kSchema;
}

TEST(RecordCodec, EveryRecordTypeRoundTrips) {
  const auto start = *base::parse_rfc3339("2026-01-01T00:00:00Z");
  context::ResumableState state;
  state.started_at = start;
  auto session = session::SessionRecord::create(core::SessionId("s"));
  session.state = state;
  expect_stable(context::AgentCheckpoint{});
  expect_stable(state);
  expect_stable(stream::AgentStreamRecord{});
  expect_stable(stream::ReplayEvent{});
  expect_stable(stream::ReplaySnapshot{});
  expect_stable(session);
  expect_stable(session::RunRecord::create(core::SessionId("s"), core::RunId("r"), core::ConversationId("c")));
  expect_stable(session::ApprovalRecord{});
  expect_stable(session::DeferredToolRecord{});
  expect_stable(session::BackgroundSubagentRecord{});
  expect_stable(session::BackgroundSubagentArtifact{});
  expect_stable(session::RunAdmissionLease{});
  expect_stable(session::RunAdmissionReceipt{});
  expect_stable(session::DurableControlReceipt{});
  expect_stable(session::DurableHostEventRecord{});
  expect_stable(session::PendingHostEventPublication{});
  expect_stable(session::PendingStreamPublication{});
  expect_stable(session::DurableRunControlIntent{});
  expect_stable(session::HitlResumeClaim{});
}

TEST(RecordCodec, EnvelopeGoldens) {
  context::AgentCheckpoint checkpoint;
  checkpoint.checkpoint_id = core::CheckpointId("ckpt_1");
  const auto text = serialize_json_record(checkpoint).value();
  EXPECT_TRUE(text.starts_with(R"({"schema":"quorvantis.runtime.checkpoint","version":1,"payload":{"checkpoint_id":"ckpt_1",)"))
      << text;
  auto session = session::SessionRecord::create(core::SessionId("s"),
                                                base::ManualClock(*base::parse_rfc3339("2026-01-01T00:00:00Z")));
  EXPECT_EQ(serialize_json_record(session).value(),
            R"({"schema":"quorvantis.session.session_record","version":2,"payload":{"session_id":"s","namespace_id":"local",)"
            R"("revision":1,"deletion_fence":{"state":"stable"},"status":"active","state":{"agent_id":"main"},)"
            R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"}})");
}

TEST(RecordCodec, CollectorGivesEveryRowOrTheFirstFailure) {
  auto connection = Connection::open_in_memory().value();
  ASSERT_TRUE(connection.execute_batch("CREATE TABLE t (n INTEGER, record TEXT)"));
  const auto good = serialize_json_record(session::HitlResumeClaim{.claim_id = "c"}).value();
  for (const std::string_view record : {std::string_view(good), std::string_view(good), std::string_view("{broken")}) {
    ASSERT_TRUE(connection.execute("INSERT INTO t VALUES ((SELECT COUNT(*) FROM t), ?1)", record));
  }
  const auto collect = [&](std::string_view sql) {
    auto statement = connection.prepare(sql).value();
    return collect_json_record_rows<session::HitlResumeClaim>(statement);
  };
  auto two = collect("SELECT record FROM t WHERE n < 2 ORDER BY n");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
  auto broken = collect("SELECT record FROM t ORDER BY n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().display().starts_with("session store failed: invalid durable JSON: "))
      << broken.error().display();
  auto null = collect("SELECT NULL");
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().display(), "session store failed: invalid column type NULL at index 0 (NULL)");
}

TEST(RecordCodec, OpaqueWriter) {
  base::Json value = {{"b", 18446744073709551615ULL}, {"a", "é\x01"}};
  EXPECT_EQ(serialize_opaque_json(value).value(), "{\"a\":\"é\\u0001\",\"b\":18446744073709551615}");
}

}  // namespace
}  // namespace quorvantis::storage::sqlite
