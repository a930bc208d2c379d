#pragma once
// The write-ahead log's checkpoints of one writing connection, run off its commits: a connection
// of the checkpointer's own to the same file, driven from the blocking pool while the log is long.
//
// A commit only reports the log's length. Once the log has reached kWalCheckpointFrames, a pass
// copies it into the database without taking the write lock (a passive checkpoint, which never
// waits), then, unless a reader still holds an older snapshot, restarts the log at a moment when no
// writer and no reader is inside it: it tries every kWalRestartRetry for up to kWalCheckpointWait,
// each try taking the write lock only while it is free and only to copy what was written since,
// never to wait. The next writer then starts the log anew, and PRAGMA journal_size_limit cuts its
// file back. When the writers pause with the log not started anew, the checkpointer truncates it.
// A commit waits for the checkpointer only when the writers outrun it by half the log's trigger
// size (kWalCommitWaitFrames): the pass it waits for then finds the writers of this process out of
// the way.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quorvantis/storage/sqlite/sqlite.hpp"

namespace quorvantis::storage::sqlite {

class WalCheckpointer : public std::enable_shared_from_this<WalCheckpointer> {
 public:
  // For the file the engine knows by `path` (its full name); the connection opens on first need.
  explicit WalCheckpointer(std::string path) : path_(std::move(path)) {}
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // From the writing connection's log hook, after a commit left the log `frames` long.
  void committed(int frames);
  // Ends the pass under way early, waits for it and closes the checkpointer's connection, so the
  // writing connection closes last. Called once, by the writing connection as it closes.
  void stop();

  // What the passes did so far, for tests and benchmarks.
  struct Counts {
    std::uint64_t passes = 0;
    std::uint64_t restarts = 0;     // the log left to start anew, or truncated
    std::uint64_t commit_waits = 0; // commits that waited for a pass
  };
  Counts counts() const;

 private:
  enum class Pass { Copy, Restart, Truncate };
  void run();
  // One checkpoint pass on the checkpointer's connection; true when the log was left to start
  // anew. Runs without the mutex.
  bool pass(Pass kind);

  const std::string path_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // the job: a pass is asked for, or stop
  std::condition_variable done_;  // waiting commits and `stop`: a pass or the job has ended
  int frames_ = 0;                // the log's length at the last commit
  std::uint64_t commits_ = 0;
  std::uint64_t requested_ = 0;   // passes asked for by commits
  std::uint64_t served_ = 0;      // the requests the last finished pass began after
  bool wanted_ = false;
  bool running_ = false;          // a job of the blocking pool is queued or runs
  bool stopping_ = false;
  // The log reached kWalCheckpointFrames and has not started anew since.
  bool long_log_ = false;
  // Whether the pass under way may wait for the readers: after readers outstayed a wait, the log
  // grows by kWalCheckpointRetryFrames before the next wait.
  int restart_at_ = kWalCheckpointFrames;
  Counts counts_;
  // Touched by the job only, and by `stop` once the job has ended.
  std::optional<Connection> connection_;
  sqlite3* interruptible_ = nullptr;  // connection_'s handle, under mutex_
  std::atomic<bool> stop_requested_{false};  // `stopping_`, read by a pass without the mutex
};

}  // namespace quorvantis::storage::sqlite
