// The checkpoint and session rows a store wrote are taken as the texts it holds, unread, while it
// can prove nothing changed them since; a row that may have changed (another connection's commit,
// a rollback, a row written again) is read as ever, and the store's answers and stored bytes are
// the same either way.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvantis/base/fields.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/statement_replay_testing.hpp"
#include "quorvantis/storage/store/store_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::RunEvidenceCommit;
using testing::at;
using testing::await;

const core::SessionId kSession("s");
const core::RunId kRun("r1");

// A session's run on a file: each step a checkpoint whose history holds one more tool result of a
// few kilobytes, and another connection to the same file.
struct FileRun {
  base::testing::ScratchDir scratch;
  std::string path = (scratch.path() / "store.db").string();
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(at(1000));
  SqliteStorage storage = SqliteStorage::from_connection(sqlite::open_sqlite_connection(path).value()).value();
  SqliteSessionStore store = storage.session_store().with_clock(clock);
  sqlite::Connection other = sqlite::Connection::open(path).value();
  model::MessageHistory history;
  std::vector<context::AgentCheckpoint> written;

  FileRun() {
    EXPECT_TRUE(await(store.save_session(testing::session_at("s"))));
    EXPECT_TRUE(other.execute_batch("CREATE TABLE side (x TEXT)"));
  }

  static context::AgentCheckpoint checkpoint_at(std::uint64_t step) {
    auto c = testing::checkpoint_at("cp_" + std::to_string(step), step);
    c.resume.node = c.node;
    c.resume.run_step = step;
    c.state.run_id = c.run_id;
    c.state.conversation_id = c.conversation_id;
    c.state.run_step = step;
    return c;
  }
  context::AgentCheckpoint next_checkpoint() {
    const auto step = written.size() + 1;
    model::ModelRequest request;
    request.parts.push_back(model::ToolReturnPart{.tool_call_id = "call_" + std::to_string(step),
                                                  .name = "fetch",
                                                  .content = base::Json(std::string(8 << 10, 'a' + step % 26) + "\"\n")});
    history.push_back(request);
    auto c = checkpoint_at(step);
    c.state.message_history = history;
    return c;
  }
  StoreResult<void> step() {
    clock->advance(std::chrono::seconds(1));
    auto c = next_checkpoint();
    auto committed = await(store.commit_checkpoint(kSession, c));
    if (committed) written.push_back(std::move(c));
    return committed;
  }
  // The run's completion: its commit offers the checkpoints the store lists.
  StoreResult<session::RunRecord> complete(std::vector<context::AgentCheckpoint>* listed = nullptr) {
    clock->advance(std::chrono::seconds(1));
    session::RunCompletion completion{
        .session_id = kSession,
        .run_id = kRun,
        .lease = std::nullopt,
        .commit_of_run = [this](StoreResult<session::RunRecord> run) -> StoreResult<RunEvidenceCommit> {
          if (!run) return base::forward_error(std::move(run));
          RunEvidenceCommit c;
          c.run = std::move(*run);
          c.run.status = session::DurableRunStatus::completed;
          c.run.output_preview = "done";
          c.run.updated_at = clock->now();
          c.context_state.started_at = at(1);
          c.context_state.metadata["quorvantis.durable.session_id"] = "s";
          c.context_state.metadata["quorvantis.durable.run_id"] = "r1";
          return c;
        },
        .checkpoints_of = [listed](StoreResult<std::vector<context::AgentCheckpoint>> stored) {
          if (stored && listed != nullptr) *listed = *stored;
          return stored;
        }};
    return await(store.commit_run_completion(std::move(completion)));
  }
  // Every row of the tables the run writes, as stored.
  std::string rows() const {
    std::string out;
    auto guard = storage.lock().value();
    for (const auto* table : {"session_records", "run_records", "checkpoint_records", "run_evidence_commits",
                              "run_context_records", "stream_publication_outbox", "host_event_publication_outbox"}) {
      sqlite3_stmt* statement = nullptr;
      const auto sql = fmt::format("SELECT * FROM {} ORDER BY rowid", table);
      EXPECT_EQ(sqlite3_prepare_v2(guard->handle(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
      while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
          out.append(text != nullptr ? text : "<null>").push_back('|');
        }
        out += '\n';
      }
      sqlite3_finalize(statement);
    }
    return out;
  }
};

std::size_t reads_of(const testing::StatementCapture& capture, std::string_view table) {
  const auto read = fmt::format("SELECT record FROM {}", table);
  return static_cast<std::size_t>(
      std::ranges::count_if(capture.all, [&](const std::string& sql) { return sql.starts_with(read); }));
}

// A run's steps read no session row back and its completion no checkpoint row, and what they store
// and answer is what they store and answer when every other connection's commit makes them read
// each row again.
TEST(WrittenRows, ARunReadsBackNoRowItWrote) {
  std::string stored[2];
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "another connection commits before each operation" : "alone");
    FileRun run;
    ASSERT_TRUE(run.step());
    const auto before_each = [&] {
      if (elsewhere) {
        ASSERT_TRUE(run.other.execute_batch("INSERT INTO side VALUES ('x')"));
      }
    };
    sqlite3* db = run.storage.lock().value()->handle();
    testing::StatementTrace trace(db, true);
    for (int i = 0; i < 3; ++i) {
      before_each();
      ASSERT_TRUE(run.step());
    }
    before_each();
    std::vector<context::AgentCheckpoint> listed;
    const auto completed = run.complete(&listed);
    const auto capture = trace.finish();
    ASSERT_TRUE(completed.has_value()) << completed.error().display();
    // Read again only where another connection may have changed them: each step's session row and
    // the commit's, and the checkpoint rows once (listed: the commit then knows them).
    EXPECT_EQ(reads_of(capture, "session_records"), elsewhere ? 4u : 0u);
    EXPECT_EQ(reads_of(capture, "checkpoint_records"), elsewhere ? 4u : 0u);
    const base::SignedZerosApart exactly;
    ASSERT_EQ(listed.size(), run.written.size());
    for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_TRUE(base::exact_equal(listed[i], run.written[i])) << i;
    EXPECT_EQ(completed->status, session::DurableRunStatus::completed);
    EXPECT_EQ(completed->latest_checkpoint->checkpoint_id, run.written.back().checkpoint_id);
    stored[elsewhere ? 1 : 0] = run.rows();
  }
  EXPECT_EQ(stored[0], stored[1]);
}

// Whatever changed a row since the store wrote it, the store goes by the row: a checkpoint offered
// again conflicts with the text it holds now and is listed as that, and a session row's metadata
// is carried over as it stands.
TEST(WrittenRows, ARowThatMayHaveChangedIsRead) {
  const auto other_cp_2 = [] {
    auto c = FileRun::checkpoint_at(2);
    c.metadata["changed"] = "elsewhere";
    return sqlite::serialize_json_record(c).value();
  }();
  const auto session_marked = [](FileRun& run, const char* mark) {
    auto record = await(run.store.load_session(kSession)).value();
    record.metadata.insert_or_assign("mark", mark);
    return sqlite::serialize_json_record(record).value();
  };
  struct Case {
    std::string what;
    std::function<void(FileRun&)> change;
    bool checkpoint_changed;  // cp_2 now holds `other_cp_2`
    std::string mark;         // the session's metadata mark after the next step ("" for none)
  };
  const std::vector<Case> cases{
      {"another connection rewrites a checkpoint row",
       [&](FileRun& run) {
         ASSERT_EQ(run.other.execute("UPDATE checkpoint_records SET record = ?1 WHERE checkpoint_id = 'cp_2'",
                                     other_cp_2).value(),
                   1);
       },
       true, ""},
      {"the store's connection writes the checkpoint row again with another text",
       [&](FileRun& run) {
         auto guard = run.storage.lock().value();
         ASSERT_TRUE(guard->execute_batch("CREATE TEMP TABLE kept AS SELECT * FROM checkpoint_records "
                                          "WHERE checkpoint_id = 'cp_2';\n"
                                          "DELETE FROM checkpoint_records WHERE checkpoint_id = 'cp_2'"));
         ASSERT_EQ(guard->execute("INSERT INTO checkpoint_records SELECT session_id, run_id, sequence_no, "
                                  "checkpoint_id, ?1, created_at FROM temp.kept", other_cp_2).value(),
                   1);
       },
       true, ""},
      {"another connection rewrites the session row",
       [&](FileRun& run) {
         ASSERT_EQ(run.other.execute("UPDATE session_records SET record = ?1 WHERE session_id = 's'",
                                     session_marked(run, "elsewhere")).value(),
                   1);
       },
       false, "elsewhere"},
      {"the store's session write rolls back",
       [&](FileRun& run) {
         sqlite3* db = run.storage.lock().value()->handle();
         sqlite3_commit_hook(db, [](void*) { return 1; }, nullptr);
         auto record = await(run.store.load_session(kSession)).value();
         record.metadata.insert_or_assign("mark", "rolled back");
         EXPECT_FALSE(await(run.store.save_session(record)).has_value());
         sqlite3_commit_hook(db, nullptr, nullptr);
       },
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileRun run;
    ASSERT_TRUE(run.step());
    ASSERT_TRUE(run.step());
    c.change(run);
    const auto listed = await(run.store.load_checkpoints(kSession, kRun)).value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].metadata.contains("changed"), c.checkpoint_changed);
    const auto again = await(run.store.commit_checkpoint(kSession, run.written[1]));
    EXPECT_EQ(testing::outcome(again),
              c.checkpoint_changed ? "session store failed: checkpoint conflict for session s run r1 at sequence 2 "
                                     "checkpoint cp_2"
                                   : "ok");
    ASSERT_TRUE(run.step());
    const auto session = await(run.store.load_session(kSession)).value();
    EXPECT_EQ(session.metadata.contains("mark") ? session.metadata.at("mark").get<std::string>() : "", c.mark);
  }
}

}  // namespace
}  // namespace quorvantis::storage
