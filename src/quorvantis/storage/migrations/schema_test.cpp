#include "quorvantis/storage/migrations/schema.hpp"

#include <sqlite3.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"

namespace quorvantis::storage {
namespace {

// A bare connection through the C API, so the schema is checked apart from the store's own layer.
class Database {
 public:
  explicit Database(const std::string& path = ":memory:") {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    exec("PRAGMA foreign_keys = ON;");
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Empty on success, else the engine's message.
  std::string try_exec(std::string_view sql) {
    char* error = nullptr;
    const std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return {};
    std::string message = error != nullptr ? error : "error";
    sqlite3_free(error);
    return message;
  }
  void exec(std::string_view sql) {
    const auto error = try_exec(sql);
    if (!error.empty()) throw std::runtime_error(error + " in: " + std::string(sql));
  }
  void migrate(std::size_t through = kMigrationCount) {
    for (std::size_t i = 0; i < through; ++i) exec(kMigrationSql[i]);
  }

  // Every row of a query, columns joined by "|", NULL written as "NULL".
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    std::vector<std::string> out;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        if (c > 0) row += '|';
        const auto* text = sqlite3_column_text(statement, c);
        row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// One line per table (its columns with type, NOT NULL and key position) and per index (unique and
// partial flags, key columns with their order), sorted by name; the engine's automatic indexes
// are left out.
std::string schema_listing(Database& db) {
  std::string out;
  for (const auto& entry : db.rows("SELECT type, name, tbl_name FROM sqlite_master "
                                   "WHERE name NOT LIKE 'sqlite_autoindex_%' ORDER BY type DESC, name")) {
    const auto first = entry.find('|');
    const auto second = entry.find('|', first + 1);
    const auto type = entry.substr(0, first);
    const auto name = entry.substr(first + 1, second - first - 1);
    const auto table = entry.substr(second + 1);
    if (type == "table") {
      out += "table " + name + " (";
      const auto columns = db.rows(fmt::format(
          "SELECT name || ' ' || type || CASE WHEN \"notnull\" THEN ' NOT NULL' ELSE '' END || "
          "CASE WHEN pk > 0 THEN ' PK' || pk ELSE '' END FROM pragma_table_info('{}') ORDER BY cid",
          name));
      for (std::size_t i = 0; i < columns.size(); ++i) out += (i > 0 ? ", " : "") + columns[i];
      out += ")\n";
    } else if (type == "index") {
      const auto flags = db.rows(fmt::format(
          "SELECT \"unique\", partial FROM pragma_index_list('{}') WHERE name = '{}'", table, name));
      out += "index " + name + " ON " + table;
      if (!flags.empty() && flags[0][0] == '1') out += " UNIQUE";
      if (!flags.empty() && flags[0][2] == '1') out += " PARTIAL";
      out += " (";
      const auto columns = db.rows(fmt::format(
          "SELECT name || CASE WHEN \"desc\" THEN ' DESC' ELSE '' END FROM pragma_index_xinfo('{}') "
          "WHERE key ORDER BY seqno",
          name));
      for (std::size_t i = 0; i < columns.size(); ++i) out += (i > 0 ? ", " : "") + columns[i];
      out += ")\n";
    } else {
      out += type + " " + name + "\n";
    }
  }
  return out;
}

TEST(Schema, AppliedInOrderGivesTheDocumentedTablesAndIndexes) {
  Database db;
  db.migrate();
  EXPECT_EQ(schema_listing(db), R"(table approval_records (session_id TEXT NOT NULL PK1, run_id TEXT NOT NULL PK2, approval_id TEXT NOT NULL PK3, record TEXT NOT NULL, updated_at TEXT NOT NULL)
table approvals (session_id TEXT NOT NULL PK1, run_id TEXT NOT NULL PK2, approval_id TEXT NOT NULL PK3, record TEXT NOT NULL, updated_at TEXT NOT NULL)
table background_subagent_artifacts (artifact_ref TEXT PK1, namespace_id TEXT NOT NULL, attempt_id TEXT NOT NULL, expires_at TEXT NOT NULL, artifact TEXT NOT NULL)
table background_subagent_records (attempt_id TEXT PK1, namespace_id TEXT NOT NULL, parent_session_id TEXT NOT NULL, parent_run_id TEXT NOT NULL, agent_id TEXT NOT NULL, execution_status TEXT NOT NULL, delivery_status TEXT NOT NULL, retention_status TEXT NOT NULL, claim_deadline TEXT, continuation_run_id TEXT, owner_host_instance_id TEXT NOT NULL, owner_generation INTEGER NOT NULL, owner_heartbeat_at TEXT NOT NULL, owner_lease_expires_at TEXT NOT NULL, retention_expires_at TEXT, record TEXT NOT NULL, accepted_at TEXT NOT NULL, updated_at TEXT NOT NULL, terminal_fingerprint TEXT)
table checkpoint_records (session_id TEXT NOT NULL PK1, run_id TEXT NOT NULL PK2, sequence_no INTEGER NOT NULL PK3, checkpoint_id TEXT NOT NULL PK4, record TEXT NOT NULL, created_at TEXT NOT NULL)
table checkpoints (session_id TEXT NOT NULL PK1, run_id TEXT NOT NULL PK2, sequence_no INTEGER NOT NULL PK3, checkpoint_id TEXT NOT NULL PK4, record TEXT NOT NULL, created_at TEXT NOT NULL)
table deferred_tool_records (session_id TEXT NOT NULL PK1, run_id TEXT NOT NULL PK2, deferred_id TEXT NOT NULL PK3, record TEXT NOT NULL, updated_at TEXT NOT NULL)
table deferred_tools (session_id TEXT NOT NULL PK1, run_id TEXT NOT NULL PK2, deferred_id TEXT NOT NULL PK3, record TEXT NOT NULL, updated_at TEXT NOT NULL)
table display_message_records (scope TEXT NOT NULL PK1, sequence_no INTEGER NOT NULL PK2, record TEXT NOT NULL, created_at TEXT NOT NULL)
table display_snapshot_records (scope TEXT PK1, record TEXT NOT NULL, updated_at TEXT NOT NULL)
table environment_attachment_records (authority_binding TEXT NOT NULL PK1, attachment_id TEXT NOT NULL PK2, environment_id TEXT NOT NULL, scope_key TEXT NOT NULL, status TEXT NOT NULL, revision INTEGER NOT NULL, record TEXT NOT NULL, updated_at TEXT NOT NULL)
table environment_mount_records (authority_binding TEXT NOT NULL PK1, mount_id TEXT NOT NULL PK2, attachment_id TEXT NOT NULL, session_id TEXT NOT NULL, run_id TEXT NOT NULL, status TEXT NOT NULL, revision INTEGER NOT NULL, record TEXT NOT NULL, updated_at TEXT NOT NULL)
table environment_mutation_receipts (authority_binding TEXT NOT NULL PK1, idempotency_key TEXT NOT NULL PK2, command_fingerprint TEXT NOT NULL, operation TEXT NOT NULL, target_ref TEXT NOT NULL, receipt_id TEXT NOT NULL, record TEXT NOT NULL, created_at TEXT NOT NULL)
table hitl_resume_claims (session_id TEXT NOT NULL PK1, run_id TEXT NOT NULL PK2, claim_id TEXT NOT NULL, record TEXT NOT NULL, created_at TEXT NOT NULL)
table host_event_log_state (singleton INTEGER PK1, last_position INTEGER NOT NULL)
table host_event_outbox_state (singleton INTEGER PK1, last_sequence INTEGER NOT NULL)
table host_event_publication_outbox (publication_key TEXT PK1, enqueue_sequence INTEGER NOT NULL, event_id TEXT NOT NULL, scope_kind TEXT NOT NULL, session_id TEXT, run_id TEXT, event_class TEXT NOT NULL, record TEXT NOT NULL, occurred_at TEXT NOT NULL, created_at TEXT NOT NULL)
table host_event_records (position INTEGER PK1, publication_key TEXT NOT NULL, event_id TEXT NOT NULL, scope_kind TEXT NOT NULL, session_id TEXT, run_id TEXT, event_class TEXT NOT NULL, record TEXT NOT NULL, occurred_at TEXT NOT NULL)
table interaction_mutation_receipts (authority_binding TEXT NOT NULL PK1, idempotency_key TEXT NOT NULL PK2, command_fingerprint TEXT NOT NULL, operation TEXT NOT NULL, target_ref TEXT NOT NULL, receipt_id TEXT NOT NULL, record TEXT NOT NULL, created_at TEXT NOT NULL)
table local_store_import_sessions (source_path TEXT NOT NULL PK1, session_id TEXT NOT NULL PK2, imported_at TEXT NOT NULL)
table local_store_import_tombstones (source_path TEXT NOT NULL PK1, session_id TEXT NOT NULL PK2, deleted_at TEXT NOT NULL)
table local_store_imports (source_path TEXT PK1, workspace TEXT NOT NULL, sessions_imported INTEGER NOT NULL, rows_imported INTEGER NOT NULL, imported_at TEXT NOT NULL)
table model_selection_mutation_receipts (authority_binding TEXT NOT NULL PK1, idempotency_key TEXT NOT NULL PK2, command_fingerprint TEXT NOT NULL, receipt_id TEXT NOT NULL, record TEXT NOT NULL, created_at TEXT NOT NULL)
table model_selection_records (authority_binding TEXT PK1, revision INTEGER NOT NULL, record TEXT NOT NULL, updated_at TEXT NOT NULL)
table replay_events (scope TEXT NOT NULL PK1, sequence_no INTEGER NOT NULL PK2, record TEXT NOT NULL, created_at TEXT NOT NULL)
table replay_snapshot_records (scope TEXT PK1, record TEXT NOT NULL, updated_at TEXT NOT NULL)
table replay_snapshots (scope TEXT PK1, record TEXT NOT NULL, updated_at TEXT NOT NULL)
table replay_source_selections (scope TEXT PK1, source TEXT NOT NULL, selected_at TEXT NOT NULL)
table run_admission_generations (namespace_id TEXT NOT NULL PK1, session_id TEXT NOT NULL PK2, generation INTEGER NOT NULL)
table run_admission_receipts (namespace_id TEXT NOT NULL PK1, idempotency_key TEXT NOT NULL PK2, command_fingerprint TEXT NOT NULL, session_id TEXT NOT NULL, run_id TEXT NOT NULL, record TEXT NOT NULL, created_at TEXT NOT NULL)
table run_admissions (namespace_id TEXT NOT NULL PK1, session_id TEXT NOT NULL PK2, run_id TEXT NOT NULL, generation INTEGER NOT NULL, host_instance_id TEXT NOT NULL, lease_expires_at TEXT NOT NULL, record TEXT NOT NULL)
table run_context_records (session_id TEXT NOT NULL PK1, run_id TEXT NOT NULL PK2, record TEXT NOT NULL, updated_at TEXT NOT NULL)
table run_control_intents (namespace_id TEXT NOT NULL PK1, session_id TEXT NOT NULL PK2, run_id TEXT NOT NULL PK3, operation_id TEXT NOT NULL PK4, authority_binding TEXT NOT NULL, idempotency_key TEXT NOT NULL, command_fingerprint TEXT NOT NULL, admission_id TEXT NOT NULL, host_instance_id TEXT NOT NULL, generation INTEGER NOT NULL, operation TEXT NOT NULL, status TEXT NOT NULL, receipt_id TEXT NOT NULL, record TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)
table run_control_receipts (receipt_id TEXT PK1, namespace_id TEXT NOT NULL, session_id TEXT NOT NULL, run_id TEXT NOT NULL, idempotency_key TEXT NOT NULL, command_fingerprint TEXT NOT NULL, generation INTEGER NOT NULL, record TEXT NOT NULL, created_at TEXT NOT NULL)
table run_environment_records (session_id TEXT NOT NULL PK1, run_id TEXT NOT NULL PK2, record TEXT NOT NULL, updated_at TEXT NOT NULL)
table run_evidence_commits (session_id TEXT NOT NULL PK1, run_id TEXT NOT NULL PK2, digest TEXT NOT NULL, created_at TEXT NOT NULL)
table run_records (session_id TEXT NOT NULL PK1, run_id TEXT NOT NULL PK2, record TEXT NOT NULL, sequence_no INTEGER NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)
table session_mutation_receipts (namespace_id TEXT NOT NULL PK1, idempotency_key TEXT NOT NULL PK2, command_fingerprint TEXT NOT NULL, session_id TEXT NOT NULL, record TEXT NOT NULL, created_at TEXT NOT NULL)
table session_records (session_id TEXT PK1, record TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)
table stream_publication_outbox (publication_id TEXT PK1, session_id TEXT NOT NULL, run_id TEXT NOT NULL, record TEXT NOT NULL, archive_pending INTEGER NOT NULL, replay_pending INTEGER NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)
table stream_records (session_id TEXT NOT NULL PK1, run_id TEXT NOT NULL PK2, sequence_no INTEGER NOT NULL PK3, record TEXT NOT NULL)
index ix_approval_records_run_updated_identity ON approval_records (run_id, updated_at DESC, approval_id DESC)
index ix_approval_records_session_run_updated_identity ON approval_records (session_id, run_id, updated_at DESC, approval_id DESC)
index ix_approval_records_session_updated_identity ON approval_records (session_id, updated_at DESC, approval_id DESC)
index ix_approval_records_updated_identity ON approval_records (updated_at DESC, approval_id DESC)
index ix_background_subagent_artifact_expiry ON background_subagent_artifacts (namespace_id, expires_at, artifact_ref)
index ix_background_subagent_reconcile ON background_subagent_records (namespace_id, execution_status, owner_lease_expires_at, delivery_status, claim_deadline)
index ix_background_subagent_retention ON background_subagent_records (namespace_id, retention_status, retention_expires_at, attempt_id)
index ix_background_subagent_session_updated ON background_subagent_records (namespace_id, parent_session_id, updated_at, attempt_id)
index ix_deferred_records_run_updated_identity ON deferred_tool_records (run_id, updated_at DESC, deferred_id DESC)
index ix_deferred_records_session_run_updated_identity ON deferred_tool_records (session_id, run_id, updated_at DESC, deferred_id DESC)
index ix_deferred_records_session_updated_identity ON deferred_tool_records (session_id, updated_at DESC, deferred_id DESC)
index ix_deferred_records_updated_identity ON deferred_tool_records (updated_at DESC, deferred_id DESC)
index ix_display_message_records_scope_sequence ON display_message_records (scope, sequence_no)
index ix_environment_attachments_list ON environment_attachment_records (authority_binding, updated_at DESC, attachment_id DESC)
index ix_environment_attachments_scope_list ON environment_attachment_records (authority_binding, scope_key, updated_at DESC, attachment_id DESC)
index ix_environment_mounts_attachment ON environment_mount_records (authority_binding, attachment_id, status, mount_id)
index ix_environment_mounts_run ON environment_mount_records (authority_binding, session_id, run_id, status, mount_id)
index ix_environment_receipts_created ON environment_mutation_receipts (authority_binding, created_at, receipt_id)
index ix_host_event_outbox_sequence ON host_event_publication_outbox (enqueue_sequence)
index ix_host_event_records_class_position ON host_event_records (event_class, position)
index ix_host_event_records_run_position ON host_event_records (session_id, run_id, position)
index ix_host_event_records_session_position ON host_event_records (session_id, position)
index ix_interaction_mutation_receipts_created ON interaction_mutation_receipts (authority_binding, created_at, receipt_id)
index ix_local_store_import_sessions_session ON local_store_import_sessions (session_id, source_path)
index ix_local_store_import_tombstones_session ON local_store_import_tombstones (session_id, source_path)
index ix_model_selection_receipts_created ON model_selection_mutation_receipts (authority_binding, created_at, receipt_id)
index ix_replay_events_scope_sequence ON replay_events (scope, sequence_no)
index ix_run_admissions_expiry ON run_admissions (namespace_id, lease_expires_at)
index ix_run_control_admission ON run_control_intents (namespace_id, session_id, run_id, generation, admission_id)
index ix_run_control_inbox ON run_control_intents (namespace_id, session_id, run_id, status, created_at, operation_id)
index ix_run_records_session_sequence ON run_records (session_id, sequence_no)
index ix_session_records_updated_identity ON session_records (updated_at DESC, session_id DESC)
index ix_stream_publication_outbox_session ON stream_publication_outbox (session_id, created_at, publication_id)
index ux_background_subagent_active_agent ON background_subagent_records UNIQUE PARTIAL (namespace_id, parent_session_id, agent_id)
index ux_checkpoint_records_run_identity ON checkpoint_records UNIQUE (session_id, run_id, checkpoint_id)
index ux_run_records_session_sequence ON run_records UNIQUE (session_id, sequence_no)
)");
}

std::string host_event(std::string_view table, int key, std::string_view scope, std::string_view session,
                       std::string_view run, std::string_view event_class) {
  const auto value = [](std::string_view v) { return v.empty() ? std::string("NULL") : fmt::format("'{}'", v); };
  if (table == "host_event_records") {
    return fmt::format(
        "INSERT INTO host_event_records (position, publication_key, event_id, scope_kind, session_id, "
        "run_id, event_class, record, occurred_at) VALUES ({0}, 'key{0}', 'event{0}', '{1}', {2}, {3}, "
        "'{4}', '{{}}', 't')",
        key, scope, value(session), value(run), event_class);
  }
  return fmt::format(
      "INSERT INTO host_event_publication_outbox (publication_key, enqueue_sequence, event_id, scope_kind, "
      "session_id, run_id, event_class, record, occurred_at, created_at) VALUES ('key{0}', {0}, "
      "'event{0}', '{1}', {2}, {3}, '{4}', '{{}}', 't', 't')",
      key, scope, value(session), value(run), event_class);
}

std::string run_control_intent(std::string_view operation_id, int generation, std::string_view operation,
                               std::string_view status) {
  return fmt::format(
      "INSERT INTO run_control_intents VALUES ('ns', 's1', 'r1', '{0}', 'auth', 'key-{0}', 'f', 'adm', "
      "'host', {1}, '{2}', '{3}', 'receipt-{0}', '{{}}', 't', 't')",
      operation_id, generation, operation, status);
}

constexpr std::string_view kSeed = R"(
  INSERT INTO run_records VALUES ('s1', 'r1', '{}', 1, 't', 't'), ('s1', 'r2', '{}', 2, 't', 't');
  INSERT INTO run_control_receipts VALUES
    ('receipt-o1', 'ns', 's1', 'r1', 'k1', 'f', 1, '{}', 't'),
    ('receipt-o2', 'ns', 's1', 'r1', 'k2', 'f', 1, '{}', 't');
  INSERT INTO background_subagent_records (attempt_id, namespace_id, parent_session_id, parent_run_id,
    agent_id, execution_status, delivery_status, retention_status, owner_host_instance_id,
    owner_generation, owner_heartbeat_at, owner_lease_expires_at, record, accepted_at, updated_at)
    VALUES ('a1', 'ns', 's1', 'r1', 'helper', 'running', 'pending', 'retained', 'h', 1, 't', 't', '{}', 't', 't');
  INSERT INTO stream_publication_outbox VALUES ('p1', 's1', 'r1', '{}', 1, 1, 't', 't');
  INSERT INTO checkpoint_records VALUES ('s1', 'r1', 1, 'c1', '{}', 't');
)";

std::string background_attempt(std::string_view id, std::string_view status) {
  return fmt::format(
      "INSERT INTO background_subagent_records (attempt_id, namespace_id, parent_session_id, "
      "parent_run_id, agent_id, execution_status, delivery_status, retention_status, "
      "owner_host_instance_id, owner_generation, owner_heartbeat_at, owner_lease_expires_at, record, "
      "accepted_at, updated_at) VALUES ('{}', 'ns', 's1', 'r2', 'helper', '{}', 'pending', 'retained', "
      "'h', 1, 't', 't', '{{}}', 't', 't')",
      id, status);
}

TEST(Schema, ConstraintsAcceptAndRefuseAsDeclared) {
  struct Case {
    std::string name;
    std::size_t migrations;
    std::string statement;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"global event with a session", 19, host_event("host_event_records", 1, "global", "s1", "", "diagnostic"), false},
      {"global event with a run", 19, host_event("host_event_records", 1, "global", "", "r1", "diagnostic"), false},
      {"global event", 19, host_event("host_event_records", 1, "global", "", "", "diagnostic"), true},
      {"session event without session", 19, host_event("host_event_records", 1, "session", "", "", "session_changed"), false},
      {"session event with a run", 19, host_event("host_event_records", 1, "session", "s1", "r1", "session_changed"), false},
      {"session event", 19, host_event("host_event_records", 1, "session", "s1", "", "session_changed"), true},
      {"run event without run", 19, host_event("host_event_records", 1, "run", "s1", "", "run_changed"), false},
      {"run event", 19, host_event("host_event_records", 1, "run", "s1", "r1", "run_changed"), true},
      {"outbox session event without session", 19, host_event("outbox", 1, "session", "", "", "session_changed"), false},
      {"outbox run event without run", 19, host_event("outbox", 1, "run", "s1", "", "run_changed"), false},
      {"outbox global event with a session", 19, host_event("outbox", 1, "global", "s1", "", "diagnostic"), false},
      {"event position 0", 19, host_event("host_event_records", 0, "global", "", "", "diagnostic"), false},
      {"enqueue sequence 0", 19, host_event("outbox", 0, "global", "", "", "diagnostic"), false},
      {"unknown event class", 19, host_event("host_event_records", 1, "global", "", "", "unknown"), false},
      {"transcript event before 19", 18, host_event("host_event_records", 1, "run", "s1", "r1", "transcript_changed"), false},
      {"transcript outbox row before 19", 18, host_event("outbox", 1, "run", "s1", "r1", "transcript_changed"), false},
      {"transcript event after 19", 19, host_event("host_event_records", 1, "run", "s1", "r1", "transcript_changed"), true},
      {"transcript outbox row after 19", 19, host_event("outbox", 1, "run", "s1", "r1", "transcript_changed"), true},
      {"log state singleton 2", 19, "INSERT INTO host_event_log_state VALUES (2, 0)", false},
      {"outbox state singleton 2", 19, "INSERT INTO host_event_outbox_state VALUES (2, 0)", false},
      {"log state seeded again", 19, "INSERT OR IGNORE INTO host_event_log_state (singleton, last_position) VALUES (1, 0)", true},
      {"negative last position", 19, "UPDATE host_event_log_state SET last_position = -1", false},
      {"intent generation 0", 19, run_control_intent("o1", 0, "steer", "pending"), false},
      {"intent operation cancel", 19, run_control_intent("o1", 1, "cancel", "pending"), false},
      {"intent status done", 19, run_control_intent("o1", 1, "interrupt", "done"), false},
      {"intent", 19, run_control_intent("o1", 1, "interrupt", "reconciled"), true},
      {"intent without its receipt", 19, run_control_intent("o3", 1, "steer", "pending"), false},
      {"replay source other", 19, "INSERT INTO replay_source_selections VALUES ('run:r1', 'other', 't')", false},
      {"replay source display", 19, "INSERT INTO replay_source_selections VALUES ('run:r1', 'display_messages', 't')", true},
      {"second active attempt of an agent", 19, background_attempt("a2", "waiting"), false},
      {"finished attempt beside an active one", 19, background_attempt("a2", "completed"), true},
      {"second outbox row of a run", 19, "INSERT INTO stream_publication_outbox VALUES ('p2', 's1', 'r1', '{}', 1, 1, 't', 't')", false},
      {"outbox row of another run", 19, "INSERT INTO stream_publication_outbox VALUES ('p2', 's1', 'r2', '{}', 1, 1, 't', 't')", true},
      {"second run with a taken sequence", 19, "INSERT INTO run_records VALUES ('s1', 'r3', '{}', 2, 't', 't')", false},
      {"run of another session with that sequence", 19, "INSERT INTO run_records VALUES ('s2', 'r3', '{}', 2, 't', 't')", true},
      {"checkpoint id at a second sequence", 19, "INSERT INTO checkpoint_records VALUES ('s1', 'r1', 2, 'c1', '{}', 't')", false},
      {"approval without its run", 19, "INSERT INTO approval_records VALUES ('s1', 'r9', 'a', '{}', 't')", false},
      {"context state without its run", 19, "INSERT INTO run_context_records VALUES ('s9', 'r1', '{}', 't')", false},
      {"resume claim without its run", 19, "INSERT INTO hitl_resume_claims VALUES ('s1', 'r9', 'c', '{}', 't')", false},
      {"approval of a run", 19, "INSERT INTO approval_records VALUES ('s1', 'r1', 'a', '{}', 't')", true},
      {"second admission of a session", 19,
       "INSERT INTO run_admissions VALUES ('ns', 's1', 'r1', 1, 'h', 't', '{}'), ('ns', 's1', 'r2', 2, 'h', 't', '{}')", false},
      {"attachment status unknown", 19,
       "INSERT INTO environment_attachment_records VALUES ('b', 'a', 'e', 'k', 'gone', 1, '{}', 't')", false},
      {"interaction operation unknown", 19,
       "INSERT INTO interaction_mutation_receipts VALUES ('b', 'k', 'f', 'approval.undo', 't', 'r', '{}', 't')", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Database db;
    db.migrate(c.migrations);
    db.exec(kSeed);
    const auto error = db.try_exec(c.statement);
    EXPECT_EQ(error.empty(), c.accepted) << error;
  }
}

TEST(Schema, DeletingARunRemovesItsPerRunRowsButKeepsStreamRecords) {
  Database db;
  db.migrate();
  db.exec(kSeed);
  db.exec(R"(
    INSERT INTO approval_records VALUES ('s1', 'r1', 'a', '{}', 't');
    INSERT INTO deferred_tool_records VALUES ('s1', 'r1', 'd', '{}', 't');
    INSERT INTO run_context_records VALUES ('s1', 'r1', '{}', 't');
    INSERT INTO run_environment_records VALUES ('s1', 'r1', '{}', 't');
    INSERT INTO run_evidence_commits VALUES ('s1', 'r1', 'digest', 't');
    INSERT INTO hitl_resume_claims VALUES ('s1', 'r1', 'claim', '{}', 't');
    INSERT INTO stream_records VALUES ('s1', 'r1', 1, '{}');
  )");
  db.exec(run_control_intent("o1", 1, "steer", "pending"));

  // An attempt holds its parent run while foreign keys are on.
  EXPECT_FALSE(db.try_exec("DELETE FROM run_records WHERE run_id = 'r1'").empty());
  db.exec("DELETE FROM background_subagent_records WHERE attempt_id = 'a1'");
  db.exec("DELETE FROM run_records WHERE run_id = 'r1'");

  for (const auto* table : {"checkpoint_records", "approval_records", "deferred_tool_records", "run_context_records",
                            "run_environment_records", "run_evidence_commits", "stream_publication_outbox",
                            "hitl_resume_claims", "run_control_intents"}) {
    EXPECT_EQ(db.rows(fmt::format("SELECT COUNT(*) FROM {} WHERE run_id = 'r1'", table)),
              std::vector<std::string>{"0"})
        << table;
  }
  EXPECT_EQ(db.rows("SELECT session_id, run_id, sequence_no FROM stream_records"),
            std::vector<std::string>{"s1|r1|1"});
}

TEST(Schema, TranscriptMigrationKeepsHostEventsPositionsAndState) {
  Database db;
  db.migrate(18);
  db.exec(host_event("host_event_records", 3, "global", "", "", "diagnostic"));
  db.exec(host_event("host_event_records", 7, "run", "s1", "r1", "output_available"));
  db.exec(host_event("outbox", 2, "session", "s1", "", "session_changed"));
  db.exec(host_event("outbox", 5, "run", "s1", "r1", "run_changed"));
  db.exec("UPDATE host_event_log_state SET last_position = 7; UPDATE host_event_outbox_state SET last_sequence = 5;");
  const auto events = "SELECT * FROM host_event_records ORDER BY position";
  const auto outbox = "SELECT * FROM host_event_publication_outbox ORDER BY enqueue_sequence";
  const auto state = "SELECT * FROM host_event_log_state UNION ALL SELECT * FROM host_event_outbox_state";
  const auto events_before = db.rows(events);
  const auto outbox_before = db.rows(outbox);
  ASSERT_EQ(events_before.size(), 2u);
  ASSERT_EQ(outbox_before.size(), 2u);

  db.exec(kMigrationSql[18]);

  EXPECT_EQ(db.rows(events), events_before);
  EXPECT_EQ(db.rows(outbox), outbox_before);
  EXPECT_EQ(db.rows(state), (std::vector<std::string>{"1|7", "1|5"}));
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE name LIKE '%before_transcript%'"),
            std::vector<std::string>{});
  db.exec(host_event("host_event_records", 8, "run", "s1", "r1", "transcript_changed"));
}

TEST(Schema, FirstMigrationLeavesAnOlderTableOfTheSameNameAlone) {
  Database db;
  db.exec("CREATE TABLE approvals (id INTEGER PRIMARY KEY, payload BLOB); INSERT INTO approvals VALUES (4, 'x');");
  const auto listing = "SELECT sql FROM sqlite_master WHERE name = 'approvals'";
  const auto before = db.rows(listing);

  db.exec(kMigrationSql[0]);

  EXPECT_EQ(db.rows(listing), before);
  EXPECT_EQ(db.rows("SELECT * FROM approvals"), std::vector<std::string>{"4|x"});
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'deferred_tools'"),
            std::vector<std::string>{"1"});
}

// The texts' layout is part of their checksums; these are the rules every text keeps.
TEST(Schema, TextsKeepTheirLayout) {
  const std::regex forbidden(R"(\b(REAL|BLOB|DEFAULT|AUTOINCREMENT|COLLATE|WITHOUT ROWID|TRIGGER|VIEW)\b)");
  const std::regex create(R"(CREATE (UNIQUE )?(TABLE|INDEX)( IF NOT EXISTS)?)");
  for (std::size_t i = 0; i < kMigrationCount; ++i) {
    const std::string text(kMigrationSql[i]);
    const auto number = i + 1;
    SCOPED_TRACE(fmt::format("migration {}", number));
    EXPECT_EQ(text.find_first_of("\r\t"), std::string::npos);
    EXPECT_FALSE(std::regex_search(text, forbidden));
    if (number == 18) {
      EXPECT_EQ(text.size(), 65u);
      EXPECT_TRUE(text.starts_with("-- "));
      EXPECT_EQ(text.find('\n'), std::string::npos);
      continue;
    }
    ASSERT_TRUE(text.starts_with("\n"));
    ASSERT_TRUE(text.ends_with("\n    "));
    EXPECT_EQ(text.ends_with("\n\n    "), number == 3);

    std::vector<std::string> lines;
    for (std::size_t start = 1, end; start <= text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
    }
    lines.pop_back();  // the final four spaces
    if (number == 3) {
      ASSERT_TRUE(lines.back().empty());
      lines.pop_back();
    }
    bool previous_empty = true;
    for (const auto& line : lines) {
      SCOPED_TRACE(line);
      if (line.empty()) {
        EXPECT_FALSE(previous_empty) << "empty lines stand single, between statements";
        EXPECT_TRUE(number != 6 && number != 15 && number != 17);
        previous_empty = true;
        continue;
      }
      const auto indent = line.find_first_not_of(' ');
      EXPECT_TRUE(indent == 8 || indent == 12 || indent == 16) << indent;
      EXPECT_NE(line.back(), ' ');
      previous_empty = false;
    }
    EXPECT_TRUE(lines.back().ends_with(";"));

    for (std::sregex_iterator it(text.begin(), text.end(), create), end; it != end; ++it) {
      EXPECT_EQ((*it)[3].matched, number != 19) << (*it)[0];
    }
  }
}

TEST(Schema, TheSqliteToolReadsAMigratedFile) {
  const testing::ScratchDir dir;
  const auto path = dir.file("store.db");
  {
    Database db(path);
    db.exec("BEGIN");
    db.migrate();
    db.exec("COMMIT");
  }
  EXPECT_EQ(testing::sqlite3_tool(path, "PRAGMA integrity_check;\n"), "ok\n");
  const auto schema = testing::sqlite3_tool(path, ".schema\n");
  for (const auto* declaration : {
           "session_id TEXT PRIMARY KEY",
           "generation INTEGER NOT NULL CHECK (generation > 0)",
           "operation TEXT NOT NULL CHECK (operation IN ('steer', 'interrupt'))",
           "'pending', 'delivered', 'consumed', 'reconciled'",
           "singleton INTEGER PRIMARY KEY CHECK (singleton = 1)",
           "last_position INTEGER NOT NULL CHECK (last_position >= 0)",
           "position INTEGER PRIMARY KEY CHECK (position > 0)",
           "enqueue_sequence INTEGER NOT NULL UNIQUE CHECK (enqueue_sequence > 0)",
           "scope_kind TEXT NOT NULL CHECK (scope_kind IN ('global', 'session', 'run'))",
           "(scope_kind = 'session' AND session_id IS NOT NULL AND run_id IS NULL) OR",
           "source TEXT NOT NULL CHECK (source IN ('replay_events', 'display_messages'))",
           "attempt_id TEXT NOT NULL UNIQUE",
           "terminal_fingerprint TEXT",
           "WHERE execution_status IN ('accepted', 'starting', 'running', 'waiting')",
           "FOREIGN KEY (session_id) REFERENCES session_records(session_id) ON DELETE CASCADE",
           "status TEXT NOT NULL CHECK (status IN ('attaching', 'ready', 'degraded', 'detached'))",
           "UNIQUE (session_id, run_id)",
       }) {
    EXPECT_NE(schema.find(declaration), std::string::npos) << declaration;
  }
}

}  // namespace
}  // namespace quorvantis::storage
