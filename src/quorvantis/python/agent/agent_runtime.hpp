#pragma once
// `_native.AgentRuntime`: one native agent runtime (an agent and its one session, durable when a
// session store was given) behind the runtime lock, an asynchronous mutex granted in request order.
// Every task that touches the runtime holds the lock for its whole native operation and keeps its
// own handle on it, so the runtime, and the stores it holds, outlive the Python object while a
// future is pending.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/async/mutex.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::agent {

using RuntimeLock = async::Mutex<quorvantis::agent::durable::AgentRuntime>;

// What the runtime's members must know of each other at the call. A live stream works on a copy of
// the session's context that its finish writes back, so a run that ended meanwhile would be lost
// from the conversation: while a stream is unfinished runs are refused, and while a run is pending
// (called and not yet ended, waiting for the lock included) a stream is. Both are checked and
// counted under the interpreter lock; the tasks only give them back.
struct RuntimeActivity {
  std::atomic<bool> stream_live{false};
  std::atomic<std::size_t> pending_runs{0};
};

// Counts one run from its call until its task is gone, however it ends.
class PendingRun {
 public:
  explicit PendingRun(std::shared_ptr<RuntimeActivity> activity) : activity_(std::move(activity)) {
    activity_->pending_runs.fetch_add(1);
  }
  PendingRun(PendingRun&&) noexcept = default;
  PendingRun& operator=(PendingRun&&) = delete;
  ~PendingRun() {
    if (activity_) activity_->pending_runs.fetch_sub(1);
  }

 private:
  std::shared_ptr<RuntimeActivity> activity_;
};

// Marks the runtime's one stream unfinished until it is finished, or dropped without a finish.
class LiveStreamMark {
 public:
  explicit LiveStreamMark(std::shared_ptr<RuntimeActivity> activity) : activity_(std::move(activity)) {
    activity_->stream_live.store(true);
  }
  LiveStreamMark(LiveStreamMark&&) noexcept = default;
  LiveStreamMark& operator=(LiveStreamMark&&) = delete;
  ~LiveStreamMark() {
    if (activity_) activity_->stream_live.store(false);
  }

 private:
  std::shared_ptr<RuntimeActivity> activity_;
};

struct PyAgentRuntime {
  std::shared_ptr<RuntimeLock> runtime;
  // Durability is fixed at construction, so the id is copied here and read without the lock.
  std::optional<std::string> durable_session_id;
  std::shared_ptr<RuntimeActivity> activity = std::make_shared<RuntimeActivity>();
};

// What a stream started by `AgentRuntime.stream` carries to its finish: the runtime, the prompt
// recorded as the run's input, and the mark that keeps the runtime's runs out until then.
struct RuntimeStreamBinding {
  std::shared_ptr<RuntimeLock> runtime;
  std::string prompt;
  LiveStreamMark live;
};

// The runtime lock of an `AgentRuntime` instance; null (no exception) for any other object.
std::shared_ptr<RuntimeLock> agent_runtime_lock(ModuleState& state, PyObject* object);

// The class, bound to `module`.
Ref create_agent_runtime_class(PyObject* module);

}  // namespace quorvantis::python::agent
