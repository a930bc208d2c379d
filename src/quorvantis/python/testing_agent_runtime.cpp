// Probe of the agent runtime's lock: holds it as a run would, so tests can see the members that
// wait for it, try it, or are cancelled while waiting.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/async/sleep.hpp"
#include "quorvantis/python/agent/agent_runtime.hpp"
#include "quorvantis/python/runtime.hpp"
#include "quorvantis/python/testing.hpp"

namespace quorvantis::python::testing {
namespace {

using Held = async::MutexGuard<quorvantis::agent::durable::AgentRuntime>;

boost::asio::awaitable<std::expected<std::monostate, PyFutureError>> hold_for(
    std::shared_ptr<agent::RuntimeLock> lock, Held held, std::uint64_t hold_ms) {
  co_await async::sleep_for(std::chrono::milliseconds(hold_ms));
  // The guard goes before the lock it points into.
  { Held released = std::move(held); }
  lock.reset();
  co_return std::monostate{};
}

// Takes the lock at the call (RuntimeError when it is held) and gives it back after `hold_ms`; the
// future then finishes with None.
constexpr auto kHoldAgentRuntimeLock =
    signature("hold_agent_runtime_lock", arg<Ref>("runtime"), arg<std::uint64_t>("hold_ms")).noting_failures();
Ref hold_agent_runtime_lock(Call call, Ref runtime, std::uint64_t hold_ms) {
  auto lock = agent::agent_runtime_lock(call.state, runtime.get());
  if (!lock) return raise(PyExc_TypeError, "expected an AgentRuntime");
  auto held = lock->try_lock();
  if (!held) return raise(PyExc_RuntimeError, "runtime is busy");
  return Ref::steal(runtime::spawn_py_future(call.state, hold_for(lock, std::move(*held), hold_ms),
                                             [](std::monostate) { return Ref::borrow(Py_None); }));
}

}  // namespace

std::vector<FunctionDef> agent_runtime_functions() {
  return {function<kHoldAgentRuntimeLock, hold_agent_runtime_lock>("Hold an agent runtime's lock for a while.")};
}

}  // namespace quorvantis::python::testing
