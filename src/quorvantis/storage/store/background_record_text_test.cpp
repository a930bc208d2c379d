#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvantis/base/time.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/store/background_record_text.hpp"

// A named namespace: its `at` differs from the store fixture's, and unity batches merge anonymous ones.
namespace quorvantis::storage::background_record_text_tests {
namespace {

using session::BackgroundSubagentRecord;
using Execution = session::DurableBackgroundSubagentExecutionStatus;
using Delivery = session::DurableBackgroundSubagentDeliveryStatus;
using Retention = session::DurableBackgroundSubagentRetentionStatus;

base::Timestamp at(std::string_view text) { return *base::parse_rfc3339(text); }

BackgroundSubagentRecord running() {
  BackgroundSubagentRecord record;
  record.attempt_id = "att-1";
  record.agent_id = "agent-1";
  record.subagent_name = "worker";
  record.namespace_id = "local";
  record.parent_session_id = "s";
  record.parent_run_id = "r";
  record.profile = "default";
  record.owner_lease = {.host_instance_id = "host-a",
                        .fencing_generation = 7,
                        .heartbeat_at = at("2026-07-21T10:15:00Z"),
                        .lease_expires_at = at("2026-07-21T11:15:00.123Z")};
  record.execution_status = Execution::running;
  record.accepted_at = at("2026-07-21T10:15:00Z");
  record.updated_at = at("2026-07-21T10:15:00.123456Z");
  return record;
}

// What either reader gives, as one comparable text: the record written again, or the error.
std::string outcome(const session::StoreResult<BackgroundSubagentRecord>& read) {
  if (!read) return "error: " + read.error().display();
  return sqlite::serialize_json_record(*read).value();
}

std::string written(const BackgroundSubagentRecord& record) { return sqlite::serialize_json_record(record).value(); }

TEST(WrittenBackgroundRecord, ReadsEveryShapeTheStoreWritesAsTheCodecDoes) {
  const std::vector<std::pair<std::string, std::function<void(BackgroundSubagentRecord&)>>> shapes{
      {"running", [](auto&) {}},
      {"every optional text",
       [](auto& r) {
         r.linked_task_id = "task-1";
         r.child_run_id = "child";
         r.continuation_run_id = "cont";
         r.failure_category = "host_process_lost";
         r.cancellation_reason = "stopped";
         r.delivered_claim_id = "claim-0";
         r.automatic_continuation_suppressed_by_run_id = "other";
       }},
      {"completed inline",
       [](auto& r) {
         r.execution_status = Execution::completed;
         r.result_ref = session::DurableBackgroundSubagentResultRef{.content = "done", .size_bytes = 4};
         r.retention_expires_at = at("2026-07-22T10:15:00Z");
         r.terminal_at = at("2026-07-21T10:16:00.5Z");
       }},
      {"artifact result",
       [](auto& r) {
         r.execution_status = Execution::completed;
         r.result_ref = session::DurableBackgroundSubagentResultRef{
             .artifact_ref = "art-1", .digest = "sha256:abc", .size_bytes = 65536};
         r.retention_status = Retention::artifact;
       }},
      {"expired result",
       [](auto& r) {
         r.execution_status = Execution::failed;
         r.result_ref = session::DurableBackgroundSubagentResultRef{};
         r.retention_status = Retention::expired;
       }},
      {"claimed",
       [](auto& r) {
         r.delivery_status = Delivery::claimed;
         r.delivery_claim = session::DurableBackgroundSubagentDeliveryClaim{
             .claim_id = "claim-1", .continuation_run_id = "cont", .deadline = at("2026-07-21T10:20:00Z")};
       }},
      {"claimed before its run",
       [](auto& r) {
         r.delivery_status = Delivery::claimed;
         r.delivery_claim = session::DurableBackgroundSubagentDeliveryClaim{.claim_id = "claim-1",
                                                                            .deadline = at("2026-07-21T10:20:00Z")};
       }},
      {"largest generation", [](auto& r) { r.owner_lease.fencing_generation = 9'223'372'036'854'775'807u; }},
  };
  for (const auto& [name, change] : shapes) {
    auto record = running();
    change(record);
    const auto text = written(record);
    const auto direct = background::read_written_background_record(text);
    ASSERT_TRUE(direct.has_value()) << name << ": " << text;
    EXPECT_EQ(*direct, record) << name;
    EXPECT_EQ(outcome(background::read_background_record(text)),
              outcome(sqlite::deserialize_json_record<BackgroundSubagentRecord>(text)))
        << name;
  }
}

TEST(WrittenBackgroundRecord, AnyOtherTextGetsTheCodecsRecordOrError) {
  auto traced = running();
  traced.trace_context.emplace().trace_id = "t";
  const auto text = written(running());
  const auto replaced = [&](std::string_view from, std::string_view to) {
    auto copy = text;
    const auto at = copy.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return copy.replace(at, from.size(), to);
  };
  const std::vector<std::pair<std::string, std::string>> texts{
      {"trace context", written(traced)},
      {"a space", replaced("\"attempt_id\":", "\"attempt_id\": ")},
      {"an unknown key", replaced("{\"schema_version\":1", "{\"schema_version\":1,\"extra\":true")},
      {"a key repeated", replaced("\"agent_id\":", "\"attempt_id\":\"b\",\"agent_id\":")},
      {"another order", replaced("\"agent_id\":\"agent-1\",\"subagent_name\":\"worker\"",
                                 "\"subagent_name\":\"worker\",\"agent_id\":\"agent-1\"")},
      {"an escape", replaced("\"worker\"", "\"wor\\u006ber\"")},
      {"non-ASCII", replaced("\"worker\"", "\"work\xc3\xa9r\"")},
      {"a null optional", replaced("\"agent_id\":\"agent-1\"", "\"agent_id\":\"agent-1\",\"linked_task_id\":null")},
      {"a bad time", replaced("2026-07-21T10:15:00.123456Z", "2026-13-21T10:15:00Z")},
      {"an unknown status", replaced("\"running\"", "\"sleeping\"")},
      {"a status by number", replaced("\"running\"", "2")},
      {"a leading zero", replaced("\"fencing_generation\":7", "\"fencing_generation\":07")},
      {"a negative generation", replaced("\"fencing_generation\":7", "\"fencing_generation\":-7")},
      {"the largest generation", replaced("\"fencing_generation\":7", "\"fencing_generation\":18446744073709551615")},
      {"past the largest generation",
       replaced("\"fencing_generation\":7", "\"fencing_generation\":18446744073709551616")},
      {"a layout version past 32 bits", replaced("{\"schema_version\":1", "{\"schema_version\":4294967296")},
      {"another schema", replaced("\"schema\":\"", "\"schema\":\"x")},
      {"another version", replaced("\"version\":1", "\"version\":2")},
      {"text after the end", text + "x"},
      {"cut short", text.substr(0, text.size() - 1)},
      {"a missing field", replaced(",\"profile\":\"default\"", "")},
  };
  for (const auto& [name, variant] : texts) {
    EXPECT_FALSE(background::read_written_background_record(variant).has_value()) << name;
    EXPECT_EQ(outcome(background::read_background_record(variant)),
              outcome(sqlite::deserialize_json_record<BackgroundSubagentRecord>(variant)))
        << name;
  }
}

}  // namespace
}  // namespace quorvantis::storage::background_record_text_tests
