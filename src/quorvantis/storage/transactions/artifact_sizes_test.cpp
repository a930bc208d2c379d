// The live bytes of the artifact quota come from the table whatever sizes a store has kept: an
// artifact another writer stored counts, one that is gone does not, a row put under a known
// reference is read again, and a size staged by a transaction that rolled back is never used.
#include "quorvantis/storage/transactions/artifact_sizes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"
#include "quorvantis/storage/store/background_testing.hpp"

namespace quorvantis::storage {
namespace {

using namespace testing;
using session::BackgroundArtifactQuota;
using session::BackgroundSubagentArtifact;
using session::BackgroundSubagentRecord;

constexpr std::string_view kInsertArtifact =
    "INSERT INTO background_subagent_artifacts (artifact_ref, namespace_id, attempt_id, expires_at, artifact) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kQuotaError =
    "session quota exceeded: background-subagent artifact exceeds host retention quota";

BackgroundSubagentArtifact artifact_for(const std::string& attempt_id, std::size_t bytes) {
  return artifact_of("art-" + attempt_id, attempt_id, std::string(bytes, 'x'));
}

// Commits the running attempt with an artifact of `bytes` bytes; a namespace keeps 100 bytes.
std::string commit(SqliteSessionStore& store, const BackgroundSubagentRecord& running, std::size_t bytes) {
  const auto artifact = artifact_for(running.attempt_id, bytes);
  return outcome(await(store.commit_background_subagent_terminal(
      {.record = finished_as_artifact(running, artifact, at(1010)),
       .artifact = artifact,
       .quota = BackgroundArtifactQuota{100, 100}})));
}

// The artifact's row written as it is, bypassing every check; its row id.
std::int64_t insert_row(sqlite::Connection& connection, const BackgroundSubagentArtifact& artifact,
                        const std::string& text) {
  EXPECT_TRUE(connection
                  .execute(kInsertArtifact, artifact.artifact_ref, artifact.namespace_id, artifact.attempt_id,
                           format_column_time(artifact.expires_at), text)
                  .has_value());
  return connection.last_insert_rowid();
}

std::int64_t insert_row(sqlite::Connection& connection, const BackgroundSubagentArtifact& artifact) {
  return insert_row(connection, artifact, sqlite::serialize_json_record(artifact).value());
}

TEST(ArtifactSizes, TheQuotaSumFollowsTheTableWhateverTheStoreKept) {
  const ScratchDir dir;
  const auto path = dir.file("store.db");
  const auto clock = std::make_shared<base::ManualClock>(at(1010));
  auto a = SqliteSessionStore::open(path, clock).value();
  auto b = SqliteSessionStore::open(path, clock).value();
  seed_parent(a);

  ASSERT_EQ(commit(a, start_attempt(a, "a1", "agent-a1"), 40), "ok");
  ASSERT_EQ(commit(b, start_attempt(b, "b1", "agent-b1"), 40), "ok");
  const auto a2 = start_attempt(a, "a2", "agent-a2");
  EXPECT_EQ(commit(a, a2, 30), kQuotaError);  // 40 + 40 + 30, b1 counted though only b stored it

  sqlite3_tool(path, "DELETE FROM background_subagent_artifacts WHERE artifact_ref = 'art-b1';");
  ASSERT_EQ(commit(a, a2, 30), "ok");  // 40 + 30

  // art-a1 again, now larger, under a new row: its kept size is not the one counted.
  {
    auto guard = b.lock().value();
    ASSERT_TRUE(guard->execute("DELETE FROM background_subagent_artifacts WHERE artifact_ref = 'art-a1'").has_value());
    insert_row(*guard, artifact_for("a1", 65));
  }
  const auto a3 = start_attempt(a, "a3", "agent-a3");
  EXPECT_EQ(commit(a, a3, 10), kQuotaError);  // 65 + 30 + 10
  EXPECT_EQ(commit(a, a3, 5), "ok");          // 65 + 30 + 5

  // A row this store never read is decoded, and one that does not decode fails the commit.
  {
    auto guard = b.lock().value();
    insert_row(*guard, artifact_for("b1", 0), "{\"schema\":");
  }
  const auto a4 = start_attempt(a, "a4", "agent-a4");
  const auto broken = commit(a, a4, 0);
  EXPECT_TRUE(broken.starts_with("session store failed: ")) << broken;
  EXPECT_EQ(await(a.load_background_subagent("a4")).value().execution_status, Execution::running);
}

TEST(ArtifactSizes, ASizeStagedByATransactionThatRolledBackIsNeverUsed) {
  StoreFixture f;
  seed_parent(f.store);
  start_attempt(f.store, "a1");
  const auto artifact = artifact_for("a1", 10);
  auto guard = f.store.lock().value();
  auto& connection = *guard;
  background::ArtifactSizes sizes;

  std::int64_t rolled_back = 0;
  auto failing = [&](sqlite::Connection& open) -> session::StoreResult<void> {
    rolled_back = insert_row(open, artifact);
    sizes.stage("local", artifact.artifact_ref, rolled_back, format_column_time(artifact.expires_at), 999);
    return std::unexpected(session::SessionStoreError::failed("a later step failed"));
  };
  EXPECT_EQ(outcome(sizes.in_transaction(connection, failing)), "session store failed: a later step failed");
  EXPECT_EQ(sizes.live_bytes(connection, "local", "art-other", at(1010)).value(), 0U);

  // The same reference, expiry and row id once more, now stored for good.
  EXPECT_EQ(insert_row(connection, artifact), rolled_back);
  EXPECT_EQ(sizes.live_bytes(connection, "local", "art-other", at(1010)).value(), 10U);
  EXPECT_EQ(sizes.live_bytes(connection, "local", "art-a1", at(1010)).value(), 0U);
  EXPECT_EQ(sizes.live_bytes(connection, "local", "art-other", at(90000)).value(), 0U);
  EXPECT_EQ(sizes.live_bytes(connection, "elsewhere", "art-other", at(1010)).value(), 0U);
}

}  // namespace
}  // namespace quorvantis::storage
