#pragma once
// `_native.AgentStream`: the Python handle on one live run. It receives the run's records one at a
// time, reads its status, finishes it (`join`, `result`, or in the background after `detach`) and
// reads its recoverable state. The live run's handle sits in a slot behind an asynchronous mutex
// until a finish takes it out; the run's controller outlives it.

#include <atomic>
#include <memory>
#include <optional>

#include "quorvantis/agent/live_stream.hpp"
#include "quorvantis/agent/session_runs.hpp"
#include "quorvantis/python/agent/agent_runtime.hpp"
#include "quorvantis/agent/session_lease.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python::agent {

using SharedSession = quorvantis::agent::SharedSession;

// Every stream this module starts: a run that waits for its reader rather than dropping a record.
inline constexpr quorvantis::agent::AgentStreamOptions kPythonStreamOptions{
    quorvantis::agent::kDefaultStreamBufferSize, quorvantis::agent::AgentStreamDropPolicy::backpressure};

// What an `AgentStream` object shares with its pending finishes: a pending `join` or `result` keeps
// it alive, so dropping the object then interrupts nothing. Destroyed while neither finished nor
// detached, it interrupts the run; either way it releases the lease it holds.
struct AgentStreamCore {
  using HandleSlot = async::Mutex<std::optional<quorvantis::agent::AgentStreamHandle>>;

  AgentStreamCore(quorvantis::agent::AgentStreamHandle handle, SharedSession session, quorvantis::agent::LeasePtr lease,
                  std::optional<quorvantis::agent::durable::AgentRuntimeStreamFinish> runtime = std::nullopt);
  AgentStreamCore(const AgentStreamCore&) = delete;
  AgentStreamCore& operator=(const AgentStreamCore&) = delete;
  ~AgentStreamCore();

  // Shared with pending `recv`s, which do not keep the stream alive.
  std::shared_ptr<HandleSlot> slot;
  quorvantis::agent::AgentStreamController controller;
  std::atomic<bool> detached{false};
  // Set once a finish has seen the run's task end.
  std::atomic<bool> run_ended{false};
  SharedSession session;
  quorvantis::agent::LeasePtr lease;
  // Set instead of the session for a stream of `AgentRuntime.stream`.
  std::optional<quorvantis::agent::durable::AgentRuntimeStreamFinish> runtime;
};

// The value of an `AgentStream` object.
struct PyAgentStream {
  std::shared_ptr<AgentStreamCore> core;
};

// A new `AgentStream` over a started run, bound to its session (may be null) and holding its lease
// (may be null). Null with an exception set; the run is then interrupted and the lease released.
Ref wrap_agent_stream(ModuleState& state, quorvantis::agent::SessionStream stream);

// The same for a stream bound to a runtime instead of a session.
Ref wrap_runtime_stream(ModuleState& state, quorvantis::agent::AgentStreamHandle handle,
                        quorvantis::agent::durable::AgentRuntimeStreamFinish runtime);

Ref create_agent_stream_class(PyObject* module);

}  // namespace quorvantis::python::agent
