#pragma once
// One operation at a time on a Python session, without ever waiting: an operation takes the
// session's single permit or fails at once as busy. The lease also keeps the session's
// active-control slot (the live run `steer` and `interrupt` reach) in step with the stream that
// filled it. Lock order: the lease, then the session's own mutex, then the slot's mutex.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "quorvantis/agent/control.hpp"

namespace quorvantis::python::agent {

inline constexpr std::string_view kSessionBusy = "session is busy";

// The control handle of the run the session's latest stream started, and the id of the lease it
// was started under.
struct PyActiveControl {
  quorvantis::agent::AgentControlHandle control;
  std::uint64_t operation_id = 0;
};

// What one session shares with its leases: the permit, the slot and the operation-id counter.
class SessionLeaseState {
 public:
  // Ids start at 1 and never repeat; the counter advances also for a call that then fails.
  std::uint64_t next_operation_id() { return next_operation_id_.fetch_add(1) + 1; }
  bool busy() const { return busy_.load(); }

  // Drops whatever the slot held and keeps `control` under `operation_id`.
  void fill_active_control(quorvantis::agent::AgentControlHandle control, std::uint64_t operation_id);
  std::optional<quorvantis::agent::AgentControlHandle> active_control() const;

 private:
  friend class PySessionOperationLease;

  std::atomic<bool> busy_{false};
  std::atomic<std::uint64_t> next_operation_id_{0};
  mutable std::mutex slot_mutex_;
  std::optional<PyActiveControl> slot_;
};

// Shared by its holders (the call that took it, a task, an `AgentStream`); the last one to let go
// gives the permit back if nobody released it before.
class PySessionOperationLease {
 public:
  // Null when another lease holds the permit. `with_active_control`: the lease clears the slot
  // on release, if the slot still holds its operation's control.
  static std::shared_ptr<PySessionOperationLease> acquire(std::shared_ptr<SessionLeaseState> state,
                                                          bool with_active_control = false,
                                                          std::uint64_t operation_id = 0);

  PySessionOperationLease(const PySessionOperationLease&) = delete;
  PySessionOperationLease& operator=(const PySessionOperationLease&) = delete;
  ~PySessionOperationLease() { release(); }

  // Idempotent. The permit goes back last, so no new operation can fill the slot before this
  // one has cleared it.
  void release();

  // Fills the session's slot with `control` under this lease's operation id.
  void fill_active_control(quorvantis::agent::AgentControlHandle control) const;

  std::uint64_t operation_id() const { return operation_id_; }
  // The session's lease state, for operations of the holder that take a lease of their own.
  const std::shared_ptr<SessionLeaseState>& state() const { return state_; }

 private:
  PySessionOperationLease(std::shared_ptr<SessionLeaseState> state, bool with_active_control,
                          std::uint64_t operation_id)
      : state_(std::move(state)), with_active_control_(with_active_control), operation_id_(operation_id) {}

  std::shared_ptr<SessionLeaseState> state_;
  bool with_active_control_;
  std::uint64_t operation_id_;
  std::atomic<bool> released_{false};
};

using LeasePtr = std::shared_ptr<PySessionOperationLease>;

}  // namespace quorvantis::python::agent
