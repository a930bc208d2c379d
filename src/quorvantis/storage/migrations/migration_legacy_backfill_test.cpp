#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvantis/context/run_state.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/session/run_record.hpp"
#include "quorvantis/storage/migrations/migration_hooks.hpp"
#include "quorvantis/storage/migrations/migration_testing.hpp"
#include "quorvantis/storage/migrations/migrations.hpp"
#include "quorvantis/storage/store/store_testing.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::storage {
namespace {

using testing::at;
using testing::kT1;
using testing::kT2;
using testing::sqlite3_tool;
using testing::write_row;

context::AgentCheckpoint model_checkpoint(std::uint64_t run_step) {
  context::AgentCheckpoint checkpoint;
  checkpoint.checkpoint_id = core::CheckpointId("ckpt_1");
  checkpoint.run_id = core::RunId("r1");
  checkpoint.conversation_id = core::ConversationId("conv_1");
  checkpoint.node = core::AgentExecutionNode::model_response;
  checkpoint.run_step = run_step;
  return checkpoint;
}

std::string checkpoint_ref(std::uint64_t sequence) {
  return base::to_json_text(session::CheckpointRef{.checkpoint_id = core::CheckpointId("ckpt_1"),
                                                   .run_id = core::RunId("r1"),
                                                   .sequence = sequence,
                                                   .node = "ModelResponse",
                                                   .created_at = at(0)});
}

stream::DisplayMessage message() {
  stream::DisplayMessage m;
  m.sequence = 2;
  m.session_id = "s1";
  m.run_id = "r1";
  m.timestamp = at(5);
  m.payload = {{"text", "hello"}};
  return m;
}

std::string session_text(std::string title = "") {
  auto session = testing::session_at("s1");
  session.title = std::move(title);
  return base::to_json_text(session);
}

void add_run_to(const std::string& path, std::string_view table = "run_records", std::string_view run_id = "r1",
                std::int64_t sequence = 1) {
  write_row(path, fmt::format("INSERT INTO {} VALUES ('s1', ?1, ?2, ?3, ?4, ?4)", table), run_id,
            base::to_json_text(testing::run_at("s1", std::string(run_id))), sequence, kT1);
}

std::string rows_of(const std::string& path, const std::string& sql) { return testing::tool_rows(path, sql); }

TEST(LegacyTypedBackfill, CarriesOlderRowsOrRefusesWithoutChangingTheFile) {
  const auto canonical = core::to_versioned_json(model_checkpoint(3));
  const std::string approval_text = R"({"schema": "quorvantis.session.approval_record", "version": 1, "payload": {}})";
  const std::vector<testing::HookCase> cases = {
      {"an empty database", 0, "", nullptr, "",
       [](const std::string& path) {
         EXPECT_EQ(rows_of(path,
                           "SELECT (SELECT COUNT(*) FROM session_records) + (SELECT COUNT(*) FROM run_records) + "
                           "(SELECT COUNT(*) FROM replay_events) + (SELECT COUNT(*) FROM checkpoint_records) + "
                           "(SELECT COUNT(*) FROM approval_records) + (SELECT COUNT(*) FROM run_context_records)"),
                   "0\n");
       }},
      {"migration 1: approvals verbatim, checkpoints re-encoded", 1, "",
       [&](const std::string& path) {
         add_run_to(path);
         write_row(path, "INSERT INTO approvals VALUES ('s1', 'r1', 'a1', ?1, ?2)", approval_text, kT1);
         write_row(path, "INSERT INTO checkpoints VALUES ('s1', 'r1', 3, 'ckpt_1', ?1, ?2)",
                   base::to_json_text(model_checkpoint(3)), kT1);
       },
       "",
       [&](const std::string& path) {
         EXPECT_EQ(rows_of(path, "SELECT record FROM approval_records"), approval_text + "\n");
         EXPECT_EQ(rows_of(path, "SELECT sequence_no, checkpoint_id, record, created_at FROM checkpoint_records"),
                   "3|ckpt_1|" + canonical + "|" + kT1 + "\n");
       }},
      {"a session equal to the stored one", 1, testing::legacy_tables({"sessions"}),
       [&](const std::string& path) {
         write_row(path, "INSERT INTO session_records VALUES ('s1', ?1, ?2, ?2)", session_text(), kT1);
         write_row(path, "INSERT INTO sessions VALUES ('s1', ?1, ?2, ?2)", session_text(), kT2);
       },
       "",
       [](const std::string& path) {
         EXPECT_EQ(rows_of(path, "SELECT updated_at FROM session_records"), kT1 + "\n");
       }},
      {"a session differing from the stored one", 1, testing::legacy_tables({"sessions"}),
       [&](const std::string& path) {
         write_row(path, "INSERT INTO session_records VALUES ('s1', ?1, ?2, ?2)", session_text(), kT1);
         write_row(path, "INSERT INTO sessions VALUES ('s1', ?1, ?2, ?2)", session_text("renamed"), kT2);
       },
       "session store failed: migration payload conflict while backfilling sessions into session_records", nullptr},
      {"a table without its payload column", 0,
       "CREATE TABLE approvals (session_id TEXT, run_id TEXT, approval_id TEXT, body TEXT, updated_at TEXT);"
       "INSERT INTO approvals VALUES ('s1', 'r1', 'a1', '{}', '2026-06-01T00:00:01+00:00');",
       nullptr, "",
       [](const std::string& path) { EXPECT_EQ(rows_of(path, "SELECT COUNT(*) FROM approval_records"), "0\n"); }},
      {"a checkpoints table without its payload column", 0,
       "CREATE TABLE checkpoints (session_id TEXT, run_id TEXT, sequence_no INTEGER, checkpoint_id TEXT, body TEXT, "
       "created_at TEXT);",
       nullptr, "session store failed: recognized checkpoints table has no supported payload column", nullptr},
      {"disagreeing environment states", 0, testing::legacy_tables(),
       [&](const std::string& path) {
         add_run_to(path, "runs");
         write_row(path, "INSERT INTO environment_states VALUES ('s1', 'r1', '{\"a\":1}', ?1)", kT1);
         write_row(path, "INSERT INTO environment_states VALUES ('s1', 'r1', '{\"a\":2}', ?1)", kT2);
       },
       "session store failed: migration payload conflict among legacy environment states", nullptr},
      {"equal environment states", 0, testing::legacy_tables(),
       [&](const std::string& path) {
         add_run_to(path, "runs");
         write_row(path, "INSERT INTO environment_states VALUES ('s1', 'r1', '{\"a\":1}', ?1)", kT2);
         write_row(path, "INSERT INTO environment_states VALUES ('s1', 'r1', '{\"a\":1}', ?1)", kT1);
       },
       "",
       [](const std::string& path) {
         EXPECT_EQ(rows_of(path, "SELECT record, updated_at FROM run_environment_records"), "{\"a\":1}|" + kT2 + "\n");
       }},
      {"a matching checkpoint reference", 0, testing::legacy_tables(),
       [&](const std::string& path) {
         add_run_to(path, "runs");
         write_row(path, "INSERT INTO checkpoints VALUES ('s1', 'r1', 3, 'ckpt_1', ?1, ?2)", checkpoint_ref(3), kT1);
       },
       "", [](const std::string& path) { EXPECT_EQ(rows_of(path, "SELECT COUNT(*) FROM checkpoint_records"), "0\n"); }},
      {"a mismatched checkpoint reference", 0, testing::legacy_tables(),
       [&](const std::string& path) {
         add_run_to(path, "runs");
         write_row(path, "INSERT INTO checkpoints VALUES ('s1', 'r1', 3, 'ckpt_1', ?1, ?2)", checkpoint_ref(4), kT1);
       },
       "session store failed: legacy CheckpointRef identity mismatch for ckpt_1", nullptr},
      {"a checkpoint whose step differs from its row", 0, testing::legacy_tables(),
       [&](const std::string& path) {
         add_run_to(path, "runs");
         write_row(path, "INSERT INTO checkpoints VALUES ('s1', 'r1', 3, 'ckpt_1', ?1, ?2)",
                   base::to_json_text(model_checkpoint(5)), kT1);
       },
       "session store failed: legacy AgentCheckpoint identity mismatch for ckpt_1", nullptr},
      {"a display message", 0, testing::legacy_tables(),
       [&](const std::string& path) {
         write_row(path, "INSERT INTO display_messages VALUES ('s1', 'r1', 7, ?1, ?2)", base::to_json_text(message()),
                   kT1);
       },
       "",
       [](const std::string& path) {
         const auto event = stream::ReplayEvent::display(stream::ReplayScope("run:r1"), message());
         EXPECT_EQ(rows_of(path, "SELECT scope, sequence_no, record, created_at FROM replay_events"),
                   "run:r1|7|" + core::to_versioned_json(event) + "|" + kT1 + "\n");
       }},
      {"a legacy run whose number is taken in its session", 1, testing::legacy_tables({"runs"}),
       [&](const std::string& path) {
         add_run_to(path, "run_records", "r0", 1);
         add_run_to(path, "runs", "r1", 1);
       },
       "session store failed: migration payload conflict while backfilling runs into run_records", nullptr},
      {"several context states of one run", 0, testing::legacy_tables(),
       [&](const std::string& path) {
         add_run_to(path, "runs");
         for (const auto& [state, time] : {std::pair{"A", kT1}, {"B", kT2}, {"C", kT2}, {"D", kT1}}) {
           write_row(path, "INSERT INTO context_states VALUES ('s1', 'r1', ?1, ?2)", std::string_view(state), time);
         }
       },
       "",
       [](const std::string& path) {
         EXPECT_EQ(rows_of(path, "SELECT record, updated_at FROM run_context_records"), "C|" + kT2 + "\n");
       }},
  };
  for (auto c : cases) {
    if (c.error.empty()) {
      // Run again over its own result, the hook changes nothing.
      c.check = [check = c.check](const std::string& path) {
        check(path);
        const auto after = sqlite3_tool(path, ".dump");
        auto connection = testing::open_file(path);
        ASSERT_TRUE(connection.execute_batch("PRAGMA foreign_keys = ON;"));
        const auto again = migrations::backfill_namespaced_evidence_tables(connection);
        ASSERT_TRUE(again.has_value()) << again.error().display();
        EXPECT_EQ(sqlite3_tool(path, ".dump"), after);
      };
    }
    testing::run_hook_case(c, 2);
  }
}

TEST(LegacyTypedBackfill, VersionedEnvelopeLookalikes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"version":1})", true},   {R"({"schema":"x"})", true}, {R"({"session_id":"s1"})", false},
      {R"([{"version":1}])", false}, {R"("version")", false},     {"not json", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(migrations::looks_like_versioned_envelope(text), expected) << text;
  }
  EXPECT_EQ(migrations::payload_object(R"({"b":2,"a":1})"), (base::JsonObject{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(migrations::payload_object("[1]"), std::nullopt);
}

}  // namespace
}  // namespace quorvantis::storage
