#pragma once
// One operation at a time on a shared session, without ever waiting: an operation takes the
// session's single permit or fails at once as busy. The lease also keeps the session's
// active-control slot (the live run `steer` and `interrupt` reach) in step with the stream that
// filled it. Lock order: the lease, then the session's own mutex, then the slot's mutex.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "quorvantis/agent/live/control.hpp"

namespace quorvantis::agent {

inline constexpr std::string_view kSessionBusy = "session is busy";

// The control handle of the run the session's latest stream started, and the id of the lease it
// was started under.
struct ActiveControl {
  AgentControlHandle control;
  std::uint64_t operation_id = 0;
};

// What one session shares with its leases: the permit, the slot and the operation-id counter.
class SessionLeaseState {
 public:
  // Ids start at 1 and never repeat; the counter advances also for a call that then fails.
  std::uint64_t next_operation_id() { return next_operation_id_.fetch_add(1) + 1; }
  bool busy() const { return busy_.load(); }

  // Drops whatever the slot held and keeps `control` under `operation_id`.
  void fill_active_control(AgentControlHandle control, std::uint64_t operation_id);
  std::optional<AgentControlHandle> active_control() const;

 private:
  friend class SessionOperationLease;

  std::atomic<bool> busy_{false};
  std::atomic<std::uint64_t> next_operation_id_{0};
  mutable std::mutex slot_mutex_;
  std::optional<ActiveControl> slot_;
};

// Shared by its holders (the call that took it, a task, a stream's holder); the last one to let go
// gives the permit back if nobody released it before.
class SessionOperationLease {
 public:
  // Null when another lease holds the permit. `with_active_control`: the lease clears the slot
  // on release, if the slot still holds its operation's control.
  static std::shared_ptr<SessionOperationLease> acquire(std::shared_ptr<SessionLeaseState> state,
                                                        bool with_active_control = false,
                                                        std::uint64_t operation_id = 0);
  // The lease of a stream-starting operation: it takes the session's next operation id first.
  static std::shared_ptr<SessionOperationLease> acquire_for_stream(const std::shared_ptr<SessionLeaseState>& state);

  SessionOperationLease(const SessionOperationLease&) = delete;
  SessionOperationLease& operator=(const SessionOperationLease&) = delete;
  ~SessionOperationLease() { release(); }

  // Idempotent. The permit goes back last, so no new operation can fill the slot before this
  // one has cleared it.
  void release();

  // Fills the session's slot with `control` under this lease's operation id.
  void fill_active_control(AgentControlHandle control) const;

  std::uint64_t operation_id() const { return operation_id_; }
  // The session's lease state, for operations of the holder that take a lease of their own.
  const std::shared_ptr<SessionLeaseState>& state() const { return state_; }

 private:
  SessionOperationLease(std::shared_ptr<SessionLeaseState> state, bool with_active_control, std::uint64_t operation_id)
      : state_(std::move(state)), with_active_control_(with_active_control), operation_id_(operation_id) {}

  std::shared_ptr<SessionLeaseState> state_;
  bool with_active_control_;
  std::uint64_t operation_id_;
  std::atomic<bool> released_{false};
};

using LeasePtr = std::shared_ptr<SessionOperationLease>;

}  // namespace quorvantis::agent
