#include "quorvantis/storage/sqlite/wal_checkpointer.hpp"

#include <sqlite3.h>

#include <system_error>
#include <thread>
#include <utility>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/async/runtime.hpp"

namespace quorvantis::storage::sqlite {

void WalCheckpointer::committed(int frames) {
  std::unique_lock lock(mutex_);
  frames_ = frames;
  ++commits_;
  if (frames < kWalCheckpointFrames) {
    // The log started anew (or never grew): nothing to do, and the next wait may come at once.
    long_log_ = false;
    restart_at_ = kWalCheckpointFrames;
    return;
  }
  if (stopping_) return;
  long_log_ = true;
  wanted_ = true;
  const auto ticket = ++requested_;
  if (running_) {
    wake_.notify_one();
  } else {
    auto runtime = async::try_shared_runtime();
    if (!runtime) return;  // nothing to run the passes: the log is checkpointed at close
    running_ = true;
    try {
      (*runtime)->blocking().submit([self = shared_from_this()] { self->run(); });
    } catch (const std::system_error&) {
      running_ = false;
      return;
    }
  }
  if (frames < kWalCommitWaitFrames) return;
  // The writers outran the passes: this commit's writer waits for one that began after it, so
  // the log stays bounded however fast they write.
  ++counts_.commit_waits;
  done_.wait_for(lock, kWalCommitWaitLimit, [&] { return served_ >= ticket || !running_ || stopping_; });
}

void WalCheckpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) break;
    if (wanted_) {
      wanted_ = false;
      const auto serving = requested_;
      const int frames = frames_;
      const bool may_wait = frames >= restart_at_;
      lock.unlock();
      const bool restarted = pass(may_wait ? Pass::Restart : Pass::Copy);
      lock.lock();
      ++counts_.passes;
      if (restarted) {
        ++counts_.restarts;
        restart_at_ = kWalCheckpointFrames;
        long_log_ = false;
      } else if (may_wait) {
        restart_at_ = frames + kWalCheckpointRetryFrames;
      }
      served_ = serving;
      done_.notify_all();
      continue;
    }
    // The log starts anew at the next write: nothing is left for a pause.
    if (!long_log_) break;
    const auto seen = commits_;
    wake_.wait_for(lock, kWalQuietPeriod, [&] { return stopping_ || wanted_ || commits_ != seen; });
    if (stopping_) break;
    if (wanted_ || commits_ != seen) continue;
    // The writers paused with the log still long: truncate it while nothing writes.
    lock.unlock();
    const bool truncated = pass(Pass::Truncate);
    lock.lock();
    ++counts_.passes;
    if (truncated) {
      ++counts_.restarts;
      long_log_ = false;
    }
    break;  // a pause that readers outstayed is left to the next commit's job
  }
  running_ = false;
  done_.notify_all();
}

bool WalCheckpointer::pass(Pass kind) {
  if (!connection_) {
    auto opened = Connection::open(path_);
    // The connection learns that the file is in WAL mode at its first read. Its checkpoints then
    // never wait for a lock: a pass tries again instead (see below).
    if (!opened || !opened->execute_batch("SELECT count(*) FROM sqlite_master") ||
        !opened->set_busy_timeout(std::chrono::milliseconds::zero())) {
      return false;
    }
    connection_ = std::move(*opened);
    std::scoped_lock lock(mutex_);
    if (stopping_) return false;
    interruptible_ = connection_->handle();
  }
  sqlite3* db = connection_->handle();
  int log = -1;
  int copied = -1;
  // The frames no reader still needs, without the write lock.
  if (sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied) != SQLITE_OK || log < 0) {
    return false;
  }
  // A reader on an older snapshot held the copy back: waiting for it is left to the retry size.
  if (kind == Pass::Copy && copied < log) return false;
  // The log starts anew only at a moment when no writer and no reader is inside it. The engine's
  // own wait for that holds the write lock, and so every writer, until the readers have gone:
  // instead each try takes the lock only if it is free, copies what was written since the copy
  // before it and gives up at once when a reader is still inside, and the tries go on for
  // kWalCheckpointWait. A try that finds the lock taken copies without it, as a passive
  // checkpoint does.
  const int mode = kind == Pass::Truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART;
  const auto deadline = std::chrono::steady_clock::now() + kWalCheckpointWait;
  for (;;) {
    const int last_log = log;
    const int code = sqlite3_wal_checkpoint_v2(db, "main", mode, &log, nullptr);
    if (code == SQLITE_OK) {
      connection_->wake_lock_waiters();
      return true;
    }
    if ((code & 0xff) != SQLITE_BUSY) return false;
    // A log shorter than at the try before has started anew: a writer found it wholly copied and
    // restarted it itself.
    if (log >= 0 && log < last_log) return true;
    if (stop_requested_.load(std::memory_order_acquire) || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kWalRestartRetry);
  }
}

void WalCheckpointer::stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  stop_requested_.store(true, std::memory_order_release);
  if (interruptible_ != nullptr) sqlite3_interrupt(interruptible_);
  wake_.notify_all();
  done_.notify_all();
  done_.wait(lock, [&] { return !running_; });
  interruptible_ = nullptr;
  lock.unlock();
  connection_.reset();
}

WalCheckpointer::Counts WalCheckpointer::counts() const {
  std::scoped_lock lock(mutex_);
  return counts_;
}

}  // namespace quorvantis::storage::sqlite
