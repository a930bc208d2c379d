#pragma once
// The store's managed sessions: idempotent creation and update (with their host events), mutation
// receipts, deletion fences and tombstones, and the fence a continuation checks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/core/ids.hpp"
#include "quorvantis/session/host_events.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/session_record.hpp"
#include "quorvantis/session/store/future.hpp"

namespace quorvantis::session {

class ManagedSessionStore {
 public:
  virtual ~ManagedSessionStore() = default;

  virtual StoreFuture<SessionRecord> create_session_idempotent(SessionRecord record, const std::string& idempotency_key,
                                                               const std::string& command_fingerprint) = 0;
  virtual StoreFuture<SessionRecord> create_session_idempotent_with_host_events(
      SessionRecord record, const std::string& idempotency_key, const std::string& command_fingerprint,
      std::vector<PendingHostEventPublication> publications) = 0;
  virtual StoreFuture<std::optional<SessionRecord>> load_session_mutation_receipt(
      const std::string& namespace_id, const std::string& idempotency_key, const std::string& command_fingerprint) = 0;
  virtual StoreFuture<SessionRecord> update_managed_session(UpdateManagedSession update,
                                                            const std::string& command_fingerprint) = 0;
  virtual StoreFuture<SessionRecord> update_managed_session_with_host_events(
      UpdateManagedSession update, const std::string& command_fingerprint,
      std::vector<PendingHostEventPublication> publications) = 0;
  virtual StoreFuture<SessionRecord> acquire_session_deletion_fence(const core::SessionId& session_id,
                                                                    std::uint64_t expected_revision,
                                                                    const std::string& fence_id,
                                                                    const std::string& requested_by,
                                                                    const std::string& idempotency_key,
                                                                    const std::string& command_fingerprint) = 0;
  virtual StoreFuture<SessionRecord> tombstone_session(const core::SessionId& session_id,
                                                       const std::string& fence_id) = 0;
  virtual StoreFuture<SessionRecord> tombstone_session_idempotent_with_host_events(
      const core::SessionId& session_id, const std::string& fence_id, const std::string& idempotency_key,
      const std::string& command_fingerprint, std::vector<PendingHostEventPublication> publications) = 0;
  virtual StoreFuture<SessionContinuationFence> session_continuation_fence(const std::string& namespace_id,
                                                                           const core::SessionId& session_id) = 0;
};

}  // namespace quorvantis::session
