#pragma once
// The store's background subagents: attempts accepted, executed, renewed, ended (with their
// artifacts), listed, delivered to the parent session and carried into its continuation run.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/base/time.hpp"
#include "quorvantis/session/background.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/store/future.hpp"

namespace quorvantis::session {

// Admits the continuation run that carries a delivered background result into the parent session.
struct AcquireBackgroundSubagentContinuation {
  AcquireRunAdmission admission{};
  std::string attempt_id{};
  // The id under which the result is delivered to the continuation; never empty.
  std::string delivery_claim_id{};
  // The cause the caller expects for this continuation.
  BackgroundSubagentContinuationCause cause{};
  // A first admission must happen strictly before it.
  base::Timestamp delivery_deadline{};
};

struct BackgroundSubagentContinuationReceipt {
  RunAdmissionReceipt admission{};
  BackgroundSubagentContinuationCause cause{};
  // The attempt after the operation.
  BackgroundSubagentRecord attempt{};
};

class BackgroundSubagentStore {
 public:
  virtual ~BackgroundSubagentStore() = default;

  virtual StoreFuture<void> drain_background_subagent_operations() = 0;
  virtual StoreFuture<BackgroundSubagentRecord> record_background_subagent_acceptance(
      BackgroundSubagentRecord record) = 0;
  virtual StoreFuture<BackgroundSubagentRecord> update_background_subagent_execution(
      BackgroundSubagentRecord record) = 0;
  virtual StoreFuture<BackgroundSubagentRecord> heartbeat_background_subagent(const std::string& attempt_id,
                                                                             const std::string& host_instance_id,
                                                                             std::uint64_t fencing_generation,
                                                                             base::Timestamp lease_expires_at) = 0;
  // Without an artifact: `record_background_subagent_terminal` of the commit's record.
  virtual StoreFuture<BackgroundSubagentRecord> commit_background_subagent_terminal(
      BackgroundSubagentTerminalCommit commit);
  virtual StoreFuture<BackgroundSubagentArtifact> load_background_subagent_artifact(
      const std::string& artifact_ref) = 0;
  virtual StoreFuture<std::vector<BackgroundSubagentRecord>> expire_background_subagent_retention(
      const std::string& namespace_id, base::Timestamp now, std::size_t limit) = 0;
  virtual StoreFuture<BackgroundSubagentRecord> record_background_subagent_terminal(
      BackgroundSubagentRecord record) = 0;
  virtual StoreFuture<BackgroundSubagentRecord> load_background_subagent(const std::string& attempt_id) = 0;
  virtual StoreFuture<std::vector<BackgroundSubagentRecord>> list_background_subagents(
      const std::string& namespace_id, const std::optional<std::string>& parent_session_id, std::size_t limit) = 0;
  virtual StoreFuture<std::vector<BackgroundSubagentRecord>> list_pending_background_subagents(
      const std::string& namespace_id, const std::optional<std::string>& parent_session_id, std::size_t limit) = 0;
  virtual StoreFuture<BackgroundSubagentRecord> claim_background_subagent_delivery(
      const std::string& attempt_id, DurableBackgroundSubagentDeliveryClaim claim) = 0;
  virtual StoreFuture<BackgroundSubagentRecord> acknowledge_background_subagent_delivery(
      const std::string& attempt_id, const std::string& claim_id) = 0;
  virtual StoreFuture<BackgroundSubagentRecord> release_background_subagent_delivery(
      const std::string& attempt_id, const std::string& claim_id, std::optional<std::string> release) = 0;
  virtual StoreFuture<BackgroundSubagentContinuationReceipt> acquire_background_subagent_continuation(
      AcquireBackgroundSubagentContinuation request) = 0;
  virtual StoreFuture<std::vector<BackgroundSubagentRecord>> reconcile_background_subagents(
      const std::string& namespace_id, base::Timestamp now) = 0;
};

}  // namespace quorvantis::session
