#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvantis/context/run_state.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/session/evidence.hpp"
#include "quorvantis/storage/migrations/migration_testing.hpp"
#include "quorvantis/storage/migrations/migrations.hpp"
#include "quorvantis/storage/store/store_testing.hpp"

namespace quorvantis::storage {
namespace {

using testing::at;
using testing::decoder_text;
using testing::kT1;
using testing::kT2;
using testing::ScratchDir;
using testing::sqlite3_tool;
using testing::tool_rows;
using testing::write_row;

void add_session(const std::string& path, std::string_view id, const std::string& text) {
  write_row(path, "INSERT INTO session_records VALUES (?1, ?2, ?3, ?4)", id, text, kT1, kT2);
}

void add_run(const std::string& path, std::string_view id, const std::string& text, std::int64_t sequence,
             const std::string& updated_at = kT2) {
  write_row(path, "INSERT INTO run_records VALUES ('s', ?1, ?2, ?3, ?4, ?5)", id, text, sequence, kT1, updated_at);
}

std::string bare_run(const std::string& id) { return base::to_json_text(testing::run_at("s", id)); }

// A session as an envelope of `version` whose workspace is the old plain text.
std::string session_with_plain_workspace(const std::string& id, std::optional<std::uint32_t> version) {
  auto payload = base::to_json(testing::session_at(id));
  payload["workspace"] = "/home/dev/project";
  if (!version) return payload.dump();
  return base::Json{{"schema", "quorvantis.session.session_record"}, {"version", *version}, {"payload", payload}}.dump();
}

session::SessionRecord with_legacy_workspace(const std::string& id) {
  auto session = testing::session_at(id);
  session.workspace = session::WorkspaceProvenanceRef::legacy("/home/dev/project");
  return session;
}

TEST(EvidenceDigestBackfill, SealsEveryOlderRunWithTheMarkerAndKeepsStoredDigests) {
  const ScratchDir dir;
  const auto path = dir.file("store.db");
  testing::build_database_at_migration(path, 3, migrations::sqlite_migrations()[3].sql);
  add_session(path, "s", base::to_json_text(testing::session_at("s")));
  add_run(path, "r_sealed", bare_run("r_sealed"), 1, kT1);
  add_run(path, "r_old", bare_run("r_old"), 2, kT2);
  write_row(path, "INSERT INTO run_evidence_commits VALUES ('s', 'r_sealed', 'digest-of-record', 'then')");
  ASSERT_TRUE(testing::migrate_to(path, 4).has_value());
  EXPECT_EQ(tool_rows(path, "SELECT run_id, digest, created_at FROM run_evidence_commits ORDER BY run_id"),
            "r_old|legacy-unsealed:v1|" + kT2 + "\nr_sealed|digest-of-record|then\n");

  // The marker never equals a computed digest: the older run can no longer be sealed.
  const auto storage = SqliteStorage::from_connection(sqlite::open_sqlite_connection(path).value()).value();
  const auto commit = [](const std::string& run_id) {
    session::RunEvidenceCommit c;
    c.run = testing::run_at("s", run_id, at(100));
    c.run.status = session::DurableRunStatus::completed;
    return c;
  };
  const auto refused = storage.commit_run_evidence(commit("r_old"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "session store failed: run evidence conflict for session s and run r_old");
  const auto fresh = storage.commit_run_evidence(commit("r_new"));
  EXPECT_TRUE(fresh.has_value()) << fresh.error().display();
}

TEST(EvidenceDigestBackfill, NoRunsNothingInserted) {
  const ScratchDir dir;
  const auto path = dir.file("store.db");
  testing::build_database_at_migration(path, 3);
  ASSERT_TRUE(testing::migrate_to(path, 4).has_value());
  EXPECT_EQ(tool_rows(path, "SELECT COUNT(*) FROM run_evidence_commits"), "0\n");
}

TEST(ProvenanceRewrite, SessionsAndRunsBecomeVersionTwoEnvelopes) {
  const ScratchDir dir;
  const auto path = dir.file("store.db");
  testing::build_database_at_migration(path, 17);
  add_session(path, "s_bare", session_with_plain_workspace("s_bare", std::nullopt));
  add_session(path, "s_v1", session_with_plain_workspace("s_v1", 1));
  // Spaced and reordered, yet the current version: it comes back as the encoder writes it.
  add_session(path, "s_v2", base::parse_json(core::to_versioned_json(testing::session_at("s_v2")))->dump(2));
  const std::vector<std::string> foreign = {"not json", "[1,2]", R"({"note":"kept as it is"})"};
  for (std::size_t i = 0; i < foreign.size(); ++i) add_session(path, "s_foreign_" + std::to_string(i), foreign[i]);
  add_run(path, "r1", bare_run("r1"), 1);
  add_run(path, "r_foreign", "[]", 2);

  ASSERT_TRUE(testing::migrate_to(path, 18).has_value());
  EXPECT_EQ(tool_rows(path, "SELECT session_id, record FROM session_records WHERE session_id LIKE 's_foreign%' "
                            "ORDER BY session_id"),
            "s_foreign_0|not json\ns_foreign_1|[1,2]\ns_foreign_2|" + foreign[2] + "\n");
  EXPECT_EQ(tool_rows(path, "SELECT record FROM session_records WHERE session_id = 's_bare'"),
            core::to_versioned_json(with_legacy_workspace("s_bare")) + "\n");
  EXPECT_EQ(tool_rows(path, "SELECT record FROM session_records WHERE session_id = 's_v1'"),
            core::to_versioned_json(with_legacy_workspace("s_v1")) + "\n");
  EXPECT_EQ(tool_rows(path, "SELECT record FROM session_records WHERE session_id = 's_v2'"),
            core::to_versioned_json(testing::session_at("s_v2")) + "\n");
  EXPECT_EQ(tool_rows(path, "SELECT DISTINCT created_at || ' ' || updated_at FROM session_records"),
            kT1 + " " + kT2 + "\n");
  EXPECT_EQ(tool_rows(path, "SELECT run_id, record FROM run_records ORDER BY run_id"),
            "r1|" + core::to_versioned_json(testing::run_at("s", "r1")) + "\nr_foreign|[]\n");
}

TEST(ProvenanceRewrite, RefusalsLeaveTheFileAsItWas) {
  const std::string unreadable_version = R"({"schema":"quorvantis.session.session_record","version":3,"payload":{}})";
  const std::string bad_namespace = R"({"namespace_id":5})";
  const auto workspace = [](std::string id, std::string digest, std::optional<std::string> label) {
    auto session = testing::session_at("s_ws");
    session.workspace = session::WorkspaceProvenanceRef{
        .workspace_id = std::move(id), .display_label = std::move(label), .provenance_digest = std::move(digest)};
    return core::to_versioned_json(session);
  };
  const auto generation_zero = [] {
    auto run = testing::run_at("s", "r_gen0");
    run.config_snapshot = session::RuntimeConfigSnapshotRef{.generation = 0, .etag = "e", .materialization_digest = "d"};
    return base::to_json_text(run);
  }();
  const std::string inconsistent =
      "session store failed: invalid session workspace provenance: legacy workspace provenance is inconsistent";
  const std::string generation =
      "session store failed: invalid run config provenance: runtime config generation must be positive";
  const std::vector<testing::HookCase> cases = {
      {"an unreadable version", 17, "",
       [&](const std::string& path) { add_session(path, "s", unreadable_version); },
       decoder_text<session::SessionRecord>(unreadable_version), nullptr},
      {"a namespace the bare reader refuses", 17, "",
       [&](const std::string& path) { add_session(path, "s", bad_namespace); },
       decoder_text<session::SessionRecord>(bad_namespace), nullptr},
      {"a legacy workspace not matching its digest", 17, "",
       [&](const std::string& path) { add_session(path, "s_ws", workspace("legacy:abc", "def", "label")); },
       inconsistent, nullptr},
      {"a legacy workspace without a label", 17, "",
       [&](const std::string& path) { add_session(path, "s_ws", workspace("legacy:abc", "abc", std::nullopt)); },
       inconsistent, nullptr},
      {"a run config of generation 0 after sessions were rewritten", 17, "",
       [&](const std::string& path) {
         add_session(path, "s", session_with_plain_workspace("s", 1));
         add_run(path, "r_gen0", generation_zero, 1);
       },
       generation, nullptr},
      {"a run config of generation 0 at migration 4", 4, "",
       [&](const std::string& path) { add_run(path, "r_gen0", generation_zero, 1); }, generation, nullptr},
  };
  // Opened through every migration: a refusal leaves none of those after the file's level applied.
  for (const auto& c : cases) testing::run_hook_case(c, migrations::sqlite_migrations().size());
}

TEST(ProvenanceRewrite, AFileAtMigrationOneWithLegacyRowsOpensThroughEveryMigration) {
  const ScratchDir dir;
  const auto path = dir.file("store.db");
  testing::build_database_at_migration(
      path, 1,
      testing::legacy_tables({"sessions", "runs", "raw_stream_records", "display_messages", "context_states",
                              "environment_states"}));
  write_row(path, "INSERT INTO sessions VALUES ('s', ?1, ?2, ?3)", session_with_plain_workspace("s", std::nullopt),
            kT1, kT2);
  for (const std::string run : {"r1", "r2"}) {
    write_row(path, "INSERT INTO runs VALUES ('s', ?1, ?2, ?3, ?4, ?5)", run, bare_run(run),
              std::int64_t{run == "r1" ? 1 : 2}, kT1, kT2);
  }
  stream::DisplayMessage message;
  message.sequence = 1;
  message.session_id = "s";
  message.run_id = "r1";
  message.timestamp = at(1);
  write_row(path, "INSERT INTO display_messages VALUES ('s', 'r1', 1, ?1, ?2)", base::to_json_text(message), kT1);
  write_row(path, "INSERT INTO context_states VALUES ('s', 'r1', '{}', ?1)", kT1);
  write_row(path, "INSERT INTO environment_states VALUES ('s', 'r1', '{\"provider\":\"local\"}', ?1)", kT1);
  context::AgentCheckpoint checkpoint;
  checkpoint.checkpoint_id = core::CheckpointId("ckpt_1");
  checkpoint.run_id = core::RunId("r1");
  checkpoint.run_step = 1;
  write_row(path, "INSERT INTO checkpoints VALUES ('s', 'r1', 1, 'ckpt_1', ?1, ?2)", base::to_json_text(checkpoint),
            kT1);
  write_row(path, "INSERT INTO approvals VALUES ('s', 'r1', 'a1', '{}', ?1)", kT1);

  const auto applied = migrations::migrate_sqlite_database(path);
  ASSERT_TRUE(applied.has_value()) << applied.error().display();
  EXPECT_EQ(applied->size(), kMigrationCount - 1);
  EXPECT_EQ(sqlite3_tool(path, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(sqlite3_tool(path, "PRAGMA foreign_key_check;"), "");
  const auto version_two = [&](const std::string& table, const std::string& schema) {
    return tool_rows(path, "SELECT COUNT(*) || '/' || SUM(json_extract(record, '$.schema') = '" + schema +
                               "' AND json_extract(record, '$.version') = 2) FROM " + table);
  };
  EXPECT_EQ(version_two("session_records", "quorvantis.session.session_record"), "1/1\n");
  EXPECT_EQ(version_two("run_records", "quorvantis.session.run_record"), "2/2\n");
  EXPECT_EQ(tool_rows(path, "SELECT COUNT(*) FROM display_message_records"), "1\n");
  EXPECT_EQ(tool_rows(path, "SELECT run_id || ' ' || digest FROM run_evidence_commits ORDER BY run_id"),
            "r1 legacy-unsealed:v1\nr2 legacy-unsealed:v1\n");
}

}  // namespace
}  // namespace quorvantis::storage
