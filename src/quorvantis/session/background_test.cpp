#include "quorvantis/session/background.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorvantis/core/protocol.hpp"

namespace quorvantis::session {
namespace {

const std::string kAcceptance =
    R"({"schema_version":1,"attempt_id":"a1","agent_id":"g","subagent_name":"helper","namespace_id":"local",)"
    R"("parent_session_id":"s","parent_run_id":"r","profile":"default","owner_lease":{"host_instance_id":"h",)"
    R"("fencing_generation":1,"heartbeat_at":"2026-01-01T00:00:00Z","lease_expires_at":"2026-01-01T00:00:30Z"},)"
    R"("execution_status":"accepted","delivery_status":"undelivered","retention_status":"inline",)"
    R"("accepted_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})";

TEST(BackgroundSubagentRecord, FreshAcceptanceRoundTrips) {
  auto record = base::from_json_text<BackgroundSubagentRecord>(kAcceptance);
  ASSERT_TRUE(record.has_value()) << record.error().display();
  EXPECT_FALSE(record->result_ref || record->delivery_claim || record->trace_context || record->child_run_id);
  EXPECT_EQ(base::to_json_text(*record), kAcceptance);

  auto stored = core::from_versioned_json<BackgroundSubagentRecord>(core::to_versioned_json(*record));
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  EXPECT_EQ(*stored, *record);
}

TEST(BackgroundSubagentRecord, ReadingRules) {
  auto ref = base::from_json_text<DurableBackgroundSubagentResultRef>(R"({"content":null,"digest":"d"})");
  ASSERT_TRUE(ref.has_value()) << ref.error().display();
  EXPECT_EQ(ref->size_bytes, 0u);
  EXPECT_FALSE(ref->content.has_value());

  const auto replaced = [](std::string from, std::string to) {
    std::string text = kAcceptance;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {replaced(R"("profile":"default",)", ""), "missing field `profile`"},
           {replaced(R"("accepted")", R"("Completed")"), "unknown variant `Completed`"},
           {replaced(R"("inline")", R"({"inline":null})"), "invalid type"},
           {replaced(R"("fencing_generation":1)", R"("fencing_generation":-1)"), "invalid value"},
       }) {
    auto read = base::from_json_text<BackgroundSubagentRecord>(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_NE(read.error().display().find(error), std::string::npos) << read.error().display();
  }
  auto completed = base::from_json_text<BackgroundSubagentRecord>(replaced(R"("accepted")", R"("completed")"));
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(completed->execution_status, DurableBackgroundSubagentExecutionStatus::completed);
}

}  // namespace
}  // namespace quorvantis::session
