// Probes of the agent runtime: its lock, held as a run would, so tests can see the members that
// wait for it, try it, or are cancelled while waiting; and a hold on a durable resume between two
// of its store steps, where a test kills the process.
#include <chrono>
#include <cstdint>
#include <expected>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/durable/resume_steps_testing.hpp"
#include "quorvantis/async/sleep.hpp"
#include "quorvantis/python/agent/agent.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/probes/probes_testing.hpp"

namespace quorvantis::python::testing {
namespace {

using Held = quorvantis::agent::durable::AgentRuntime::Hold;

boost::asio::awaitable<std::expected<std::monostate, PyFutureError>> hold_for(Held held, std::uint64_t hold_ms) {
  co_await async::sleep_for(std::chrono::milliseconds(hold_ms));
  // Given back before the future is done, not when the frame goes.
  { Held released = std::move(held); }
  co_return std::monostate{};
}

// Takes the lock at the call (RuntimeError when it is held) and gives it back after `hold_ms`; the
// future then finishes with None.
constexpr auto kHoldAgentRuntimeLock =
    signature("hold_agent_runtime_lock", arg<Ref>("runtime"), arg<std::uint64_t>("hold_ms")).noting_failures();
Ref hold_agent_runtime_lock(Call call, Ref runtime, std::uint64_t hold_ms) {
  const auto* native = agent::agent_runtime_of(call.state, runtime.get());
  if (!native) return raise(PyExc_TypeError, "expected an AgentRuntime");
  auto held = native->try_hold();
  if (!held) return raise(PyExc_RuntimeError, "{}", held.error().display());
  return Ref::steal(bridge::spawn_py_future(call.state, hold_for(std::move(*held), hold_ms),
                                             [](std::monostate) { return Ref::borrow(Py_None); }));
}

// Marks the file and never returns: the thread is given up to the test, which kills the process.
[[noreturn]] void hold_for_good(const std::string& marker) {
  { std::ofstream(marker, std::ios::app) << "started\n"; }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Every durable resume of `runtime` that reaches `step` ("claimed" or "admitted") writes "started"
// to `marker` and stops there for good. RuntimeError while the runtime's lock is held.
constexpr auto kHoldDurableResumeAt =
    signature("hold_durable_resume_at", arg<Ref>("runtime"), arg<std::string>("step"), arg<std::string>("marker"))
        .noting_failures();
Ref hold_durable_resume_at(Call call, Ref runtime, std::string step, std::string marker) {
  const auto* native = agent::agent_runtime_of(call.state, runtime.get());
  if (!native) return raise(PyExc_TypeError, "expected an AgentRuntime");
  auto held = native->try_hold();
  if (!held) return raise(PyExc_RuntimeError, "{}", held.error().display());
  quorvantis::agent::durable::ResumeStepsTesting::observe(
      **held, [step = std::move(step), marker = std::move(marker)](std::string_view reached) {
        if (reached == step) hold_for_good(marker);
      });
  return Ref::borrow(Py_None);
}

}  // namespace

std::vector<FunctionDef> agent_runtime_functions() {
  return {function<kHoldAgentRuntimeLock, hold_agent_runtime_lock>("Hold an agent runtime's lock for a while."),
          function<kHoldDurableResumeAt, hold_durable_resume_at>(
              "Stop every durable resume of a runtime at a step, marking a file when it gets there.")};
}

}  // namespace quorvantis::python::testing
