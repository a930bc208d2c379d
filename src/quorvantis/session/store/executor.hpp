#pragma once
// The executor of durable runs: every checkpoint goes into the session store, fenced by the run's
// admission when it has one; resuming after human input must be prepared durably first.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quorvantis/context/executor.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/store/checkpoint_store.hpp"

namespace quorvantis::session {

// The checkpoints an executor had stored, in the order it handed them, kept for the evidence commit
// of their run: what the runtime already holds it need not read back and decode from the store.
class StoredCheckpoints {
 public:
  // A repeat of a checkpoint id is the store's verified no-op: it adds no row.
  void record(context::AgentCheckpoint checkpoint);
  // The run's checkpoints, each step's in the order stored (as the store lists them); every run's
  // are forgotten, so a subagent's or a failed run's never outlive the run that holds the executor.
  std::vector<context::AgentCheckpoint> take(const core::RunId& run_id);
  void clear();

 private:
  std::mutex mutex_;
  std::vector<context::AgentCheckpoint> checkpoints_;
};

class SessionStoreExecutor final : public context::AgentExecutor {
 public:
  // With `stored`, each checkpoint the store accepts is recorded there too.
  SessionStoreExecutor(core::SessionId session_id, std::optional<RunAdmissionLease> lease,
                       std::shared_ptr<CheckpointStore> store, std::shared_ptr<StoredCheckpoints> stored = nullptr)
      : session_id_(std::move(session_id)),
        lease_(std::move(lease)),
        store_(std::move(store)),
        stored_(std::move(stored)) {}

  bool requires_durable_hitl_preparation() const override { return true; }
  // Not retried; a store error becomes an executor error carrying its display text. A stored
  // checkpoint never suspends the run.
  boost::asio::awaitable<context::CheckpointResult> checkpoint(context::AgentCheckpoint checkpoint) override;

  const core::SessionId& session_id() const { return session_id_; }
  const std::optional<RunAdmissionLease>& lease() const { return lease_; }

 private:
  const core::SessionId session_id_;
  const std::optional<RunAdmissionLease> lease_;
  const std::shared_ptr<CheckpointStore> store_;
  const std::shared_ptr<StoredCheckpoints> stored_;
};

}  // namespace quorvantis::session
