// A process killed in the middle of evidence commits leaves every run complete or wholly absent.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"
#include "quorvantis/storage/store/evidence_commit.hpp"
#include "quorvantis/storage/store/store_testing.hpp"

namespace quorvantis::storage {
namespace {

using testing::at;
using testing::await;

constexpr std::uint64_t kRecords = 300;

session::RunEvidenceCommit large_commit(const std::string& run) {
  session::RunEvidenceCommit c;
  c.run = testing::run_at("s", run, at(100));
  c.run.status = session::DurableRunStatus::completed;
  c.context_state.started_at = at(1);
  for (std::uint64_t s = 1; s <= kRecords; ++s) {
    c.stream_records.push_back({.sequence = s, .event = stream::CustomEvent{core::AgentEvent("note", std::string(300, 'x'))}});
    c.replay_events.push_back(stream::ReplayEvent{.scope = stream::ReplayScope("run:" + run), .sequence = s, .timestamp = at(2)});
  }
  c.publication_targets = {.archive = true, .replay = true};
  return c;
}

int report_fd = -1;

void hold_before_commit() {
  const char held = 'H';
  (void)::write(report_fd, &held, 1);
  for (;;) ::pause();
}

// The child: commits runs "run_<n>" from `first` on, writing one byte per commit that returned.
[[noreturn]] void commit_forever(const std::string& path, int first, bool hold) {
  auto connection = sqlite::open_sqlite_connection(path);
  if (!connection) ::_exit(2);
  auto storage = SqliteStorage::from_connection(std::move(*connection));
  if (!storage) ::_exit(3);
  if (hold) evidence_testing::set_before_commit_hook(&hold_before_commit);
  for (int n = first;; ++n) {
    if (!storage->commit_run_evidence(large_commit("run_" + std::to_string(n)))) ::_exit(4);
    const char done = 'C';
    if (::write(report_fd, &done, 1) != 1) ::_exit(5);
  }
}

// Reads what the child reported until it is killed; the number of commits that returned.
struct Child {
  pid_t pid;
  int fd;
};

Child start(const std::string& path, int first, bool hold) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    report_fd = fds[1];
    commit_forever(path, first, hold);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

int kill_and_count(Child child) {
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the helper ended by itself: " << status;
  int committed = 0;
  char byte;
  while (::read(child.fd, &byte, 1) == 1) committed += byte == 'C';
  ::close(child.fd);
  return committed;
}

// The store without the maintenance an open starts in the background: a helper forked while a
// thread of ours is inside SQLite would inherit its locks held and hang.
SqliteSessionStore open_quiet(const std::string& path) {
  return SqliteStorage::from_connection(sqlite::open_sqlite_connection(path).value()).value().session_store();
}

TEST(RunEvidenceCrash, EveryRunIsCompleteOrAbsent) {
  const testing::ScratchDir dir;
  const auto path = dir.file("crash.db");
  {
    auto store = open_quiet(path);
    ASSERT_TRUE(await(store.save_session(testing::session_at("s"))));
  }
  std::mt19937 random(57);
  int next = 0;
  std::set<int> reported;
  for (int round = 0; round < 6; ++round) {
    const bool hold = round == 3;
    auto child = start(path, next, hold);
    // Wait for the helper's first report: held just before COMMIT with every row written, or one
    // commit returned. A loaded machine may be slower than any fixed delay.
    pollfd ready{.fd = child.fd, .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&ready, 1, 20000), 1);
    if (!hold) std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 60));
    const int committed = kill_and_count(child);
    for (int n = next; n < next + committed; ++n) reported.insert(n);
    // The run in flight may have committed without reporting; the next round starts after it.
    next += committed + 1;

    auto store = open_quiet(path);
    const core::SessionId s("s");
    std::size_t complete = 0;
    for (int n = 0; n < next; ++n) {
      SCOPED_TRACE(n);
      const core::RunId run("run_" + std::to_string(n));
      const auto stored = await(store.replay_stream_records(s, run)).value();
      const auto loaded = await(store.load_run(s, run));
      if (reported.contains(n)) {
        ASSERT_TRUE(loaded.has_value());
      }
      EXPECT_EQ(stored.size(), loaded ? kRecords : 0u);
      complete += loaded ? 1 : 0;
    }
    // One outbox entry per complete run, none for an absent one.
    EXPECT_EQ(await(store.pending_stream_publications(s)).value().size(), complete);
    EXPECT_EQ(testing::sqlite3_tool(path, "PRAGMA integrity_check;\n"), "ok\n");
    EXPECT_EQ(testing::sqlite3_tool(path, "PRAGMA foreign_key_check;\n"), "");
  }
  ASSERT_FALSE(reported.empty()) << "the helper never finished a commit";
  // A run the crashes left absent commits afterwards.
  auto store = SqliteStorage::from_connection(sqlite::open_sqlite_connection(path).value()).value();
  const core::SessionId s("s");
  for (int n = 0; n < next; ++n) {
    if (reported.contains(n)) continue;
    EXPECT_TRUE(store.commit_run_evidence(large_commit("run_" + std::to_string(n))).has_value());
  }
}

}  // namespace
}  // namespace quorvantis::storage
