#pragma once
// `RunLiveness`: while a runtime runs a durable run that no lease holds, it shows the store every
// period that the run's owner is alive, as a lease is renewed, so that nothing that judges such a
// run by its age (the pass of a process opening the file, the next run of its session) ends it,
// however long one model call or tool takes. A run is taken up when the executor commits its first
// checkpoint and let go once it is recorded; a run shorter than a period is never renewed. A run
// whose process died stops being renewed with it, and is ended a lease's length after its last
// renewal. Meanwhile the run is also held in the store where it can be (`hold_unowned_run`), so a
// process of the same host knows at once, by a lock its kernel drops, whether its owner lives.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quorvantis/agent/durable/admission_heartbeat.hpp"
#include "quorvantis/core/ids.hpp"

namespace quorvantis::agent::durable {

class RunLiveness {
 public:
  RunLiveness(std::shared_ptr<session::RunAdmissionStore> store, core::SessionId session_id)
      : store_(std::move(store)), session_id_(std::move(session_id)) {}

  // For the runs taken up from now on.
  void set_timing(AdmissionHeartbeatOptions timing);
  // A checkpoint of the run goes into the store: unless it is kept already, the run is renewed one
  // period from now and every period after, until it is let go, the store finds it no longer
  // active, or the store has no such renewal. A renewal that fails is tried again a period later.
  void keep(const core::RunId& run_id);
  // The run was recorded (or could not be): its renewals stop.
  void let_go(const core::RunId& run_id);

 private:
  const std::shared_ptr<session::RunAdmissionStore> store_;
  const core::SessionId session_id_;
  std::mutex mutex_;
  AdmissionHeartbeatOptions timing_;
  std::map<std::string, Heartbeat, std::less<>> kept_;
};

}  // namespace quorvantis::agent::durable
