#include "quorvantis/storage/transactions/run_locks.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/storage/store/store_testing.hpp"
#include "quorvantis/storage/transactions/run_locks_testing.hpp"

namespace quorvantis::storage {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::await;

const LockHost kHere{.name = "here", .boot_id = "boot-1"};
const LockHost kElsewhere{.name = "elsewhere", .boot_id = "boot-2"};
const LockHost kRebooted{.name = "here", .boot_id = "boot-3"};

std::unique_ptr<RunLock> take(const std::filesystem::path& folder, const std::string& session, const std::string& run,
                              const LockHost& host = kHere) {
  auto lock = RunLock::take(folder, session, run, host);
  EXPECT_TRUE(lock.has_value()) << lock.error();
  return lock ? std::move(*lock) : nullptr;
}

// What a process of the same host reads from a run's lock, for each state the lock can be in; a
// process of another host, or of this one after a reboot, reads nothing from any of them.
TEST(RunLocks, TheSameHostTellsALiveOwnerFromAGoneOne) {
  base::testing::ScratchDir scratch;
  const auto folder = *run_lock_folder((scratch.path() / "runs.sqlite3").string());
  const auto live = take(folder, "s1", "live");
  const auto dead = take(folder, "s1", "dead");
  RunLocksTesting::die(*dead);
  take(folder, "s1", "done");  // let go of at once
  const auto other = take(folder, "s1", "other");
  RunLocksTesting::die(*other);
  // A file at that run's place whose text names another run.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("\"other\"") == std::string::npos) continue;
    std::ofstream(entry.path(), std::ios::trunc) << R"({"boot_id":"boot-1","host":"here","run_id":"x","session_id":"s1"})";
  }

  struct Case {
    const char* session;
    const char* run;
    RunOwner here;
  };
  const std::vector<Case> cases = {
      {"s1", "live", RunOwner::alive},    {"s1", "dead", RunOwner::gone},    {"s1", "done", RunOwner::unknown},
      {"s1", "never", RunOwner::unknown}, {"s2", "live", RunOwner::unknown}, {"s1", "other", RunOwner::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.session) + "/" + c.run);
    EXPECT_EQ(run_owner(folder, c.session, c.run, kHere), c.here);
    EXPECT_EQ(run_owner(folder, c.session, c.run, kElsewhere), RunOwner::unknown);
    EXPECT_EQ(run_owner(folder, c.session, c.run, kRebooted), RunOwner::unknown);
  }

  // What a gone owner left is removed; a live owner's file stays.
  remove_left_run_lock(folder, "s1", "dead");
  remove_left_run_lock(folder, "s1", "live");
  EXPECT_EQ(run_owner(folder, "s1", "dead", kHere), RunOwner::unknown);
  EXPECT_EQ(run_owner(folder, "s1", "live", kHere), RunOwner::alive);
}

// A child forked while its parent holds a lock gets no share in it: once the parent is gone the
// run is its parent's no more, however long the child lives.
TEST(RunLocks, AForkedChildDoesNotKeepItsParentsLock) {
  base::testing::ScratchDir scratch;
  const auto folder = *run_lock_folder((scratch.path() / "runs.sqlite3").string());
  const auto lock = take(folder, "s1", "r1");
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Past the fork's handlers: tell the parent, then live on until it says.
    char byte = 0;
    (void)!::write(from_child[1], "x", 1);
    (void)!::read(to_child[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(from_child[0], &byte, 1), 1);
  EXPECT_EQ(run_owner(folder, "s1", "r1", kHere), RunOwner::alive);
  RunLocksTesting::die(*lock);
  EXPECT_EQ(run_owner(folder, "s1", "r1", kHere), RunOwner::gone);
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (const int end : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(end);
}

// A run of `session` started by the ordinary road (its first checkpoint).
void start_run_by_checkpoint(SqliteSessionStore store, const std::string& session, const std::string& run) {
  ASSERT_TRUE(await(store.commit_checkpoint(core::SessionId(session), testing::checkpoint_at("ckpt_" + run, 1, run))));
}

std::vector<std::string> ended_runs(const SqliteSessionStore& store) {
  const auto ended = await(store.reclaim_unowned_runs());
  EXPECT_TRUE(ended.has_value()) << ended.error().display();
  std::vector<std::string> runs;
  for (const auto& target : ended.value_or(std::vector<session::ManagedRunTarget>{})) runs.push_back(target.run_id);
  return runs;
}

// Over a store file, the pass over unowned runs judges a run by its lock wherever this host can: a
// run whose owner holds it (through the store's hold) is left however long it goes unrenewed, and
// one whose owner died is ended at once. A run with no lock, or locked on another host, is judged
// by its age alone, as before.
TEST(RunLocks, ThePassEndsARunAtOnceWhenItsOwnerIsGoneAndNeverWhileItLives) {
  if (!this_host()) GTEST_SKIP() << "this host's boot cannot be read";
  base::testing::ScratchDir scratch;
  const auto path = (scratch.path() / "runs.sqlite3").string();
  const auto folder = *run_lock_folder(path);
  auto clock = std::make_shared<base::ManualClock>(at(1000));
  auto opened = SqliteSessionStore::open(path, clock);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto store = *opened;

  start_run_by_checkpoint(store, "s1", "held");
  auto held = await(store.hold_unowned_run(core::SessionId("s1"), core::RunId("held")));
  ASSERT_TRUE(held.has_value()) << held.error().display();
  ASSERT_NE(*held, nullptr);
  start_run_by_checkpoint(store, "s2", "killed");
  RunLocksTesting::die(*take(folder, "s2", "killed", *this_host()));
  start_run_by_checkpoint(store, "s3", "elsewhere");
  const auto elsewhere = take(folder, "s3", "elsewhere", kElsewhere);
  start_run_by_checkpoint(store, "s4", "died_elsewhere");
  RunLocksTesting::die(*take(folder, "s4", "died_elsewhere", kElsewhere));
  start_run_by_checkpoint(store, "s5", "unlocked");

  clock->advance(1s);
  EXPECT_EQ(ended_runs(store), std::vector<std::string>{"killed"});
  EXPECT_EQ(run_owner(folder, "s2", "killed", *this_host()), RunOwner::unknown) << "its lock file is left";
  clock->advance(29s);
  EXPECT_EQ(ended_runs(store), (std::vector<std::string>{"elsewhere", "died_elsewhere", "unlocked"}));
  clock->advance(3600s);
  EXPECT_EQ(ended_runs(store), std::vector<std::string>{});
  EXPECT_EQ(await(store.load_run(core::SessionId("s1"), core::RunId("held")))->status,
            session::DurableRunStatus::running);

  // Let go of (on the blocking pool), the hold leaves the run to its age.
  held->reset();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (run_owner(folder, "s1", "held", *this_host()) != RunOwner::unknown &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ended_runs(store), std::vector<std::string>{"held"});

  // A private database has nowhere to put a lock.
  auto in_memory = SqliteSessionStore::in_memory(clock).value();
  start_run_by_checkpoint(in_memory, "s1", "r1");
  EXPECT_EQ(await(in_memory.hold_unowned_run(core::SessionId("s1"), core::RunId("r1"))).value(), nullptr);
}

}  // namespace
}  // namespace quorvantis::storage
