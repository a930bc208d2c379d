#pragma once
// The executor of durable runs: every checkpoint goes into the session store, fenced by the run's
// admission when it has one; resuming after human input must be prepared durably first. A watch,
// when given, learns of each run as its checkpoints go in.

#include <functional>
#include <memory>
#include <optional>

#include "quorvantis/context/executor.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/store/checkpoint_store.hpp"

namespace quorvantis::session {

class SessionStoreExecutor final : public context::AgentExecutor {
 public:
  // Told the run of every checkpoint, before it goes into the store.
  using RunWatch = std::function<void(const core::RunId&)>;

  SessionStoreExecutor(core::SessionId session_id, std::optional<RunAdmissionLease> lease,
                       std::shared_ptr<CheckpointStore> store, RunWatch watch = {})
      : session_id_(std::move(session_id)),
        lease_(std::move(lease)),
        store_(std::move(store)),
        watch_(std::move(watch)) {}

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
  const RunWatch watch_;
};

}  // namespace quorvantis::session
