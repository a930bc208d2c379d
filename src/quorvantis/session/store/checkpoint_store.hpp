#pragma once
// The store's checkpoints: committed (plain or under a run's admission lease), appended and read back.

#include <optional>
#include <vector>

#include "quorvantis/context/run_state.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/store/future.hpp"

namespace quorvantis::session {

class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;

  virtual StoreFuture<void> commit_checkpoint(const core::SessionId& session_id,
                                              context::AgentCheckpoint checkpoint) = 0;
  virtual StoreFuture<void> commit_checkpoint_fenced(const RunAdmissionLease& lease,
                                                     context::AgentCheckpoint checkpoint);
  virtual StoreFuture<void> append_checkpoint(const core::SessionId& session_id,
                                              context::AgentCheckpoint checkpoint) = 0;
  // In checkpoint order.
  virtual StoreFuture<std::vector<context::AgentCheckpoint>> load_checkpoints(const core::SessionId& session_id,
                                                                             const core::RunId& run_id) = 0;
  // The last of `load_checkpoints`.
  virtual StoreFuture<std::optional<context::AgentCheckpoint>> latest_checkpoint(const core::SessionId& session_id,
                                                                                const core::RunId& run_id);
};

}  // namespace quorvantis::session
