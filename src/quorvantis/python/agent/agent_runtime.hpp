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

// What `stream` must know at the call of the runs before it. A run counts as holding the runtime
// from its call on, also while its task has not reached the lock yet, so a stream called after it
// is refused as the lock would refuse it. Counted under the interpreter lock; the tasks only give
// their count back.
struct RuntimeActivity {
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
  ~PendingRun() { finish(); }
  // Given back before the result reaches Python: a caller who starts a stream at once after
  // awaiting the run must not find it still counted.
  void finish() {
    if (activity_) activity_->pending_runs.fetch_sub(1);
    activity_.reset();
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

// What a stream started by `AgentRuntime.stream` carries to its finish: the runtime and the prompt
// recorded as the run's input. The live run holds no lock: the runtime's runs and further streams
// go on meanwhile, and the finish writes the stream's own context back when it takes the lock.
struct RuntimeStreamBinding {
  std::shared_ptr<RuntimeLock> runtime;
  std::string prompt;
};

// The runtime lock of an `AgentRuntime` instance; null (no exception) for any other object.
std::shared_ptr<RuntimeLock> agent_runtime_lock(ModuleState& state, PyObject* object);

// The class, bound to `module`.
Ref create_agent_runtime_class(PyObject* module);

}  // namespace quorvantis::python::agent
