// Probes of the agent runtime: its lock, held as a run would, so tests can see the members that
// wait for it, try it, or are cancelled while waiting; and a hold on a durable resume between two
// of its store steps, where a test kills the process.
#include <chrono>
#include <cstdint>
#include <expected>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/durable/resume_probe.hpp"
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

// The step a resume of this process stops at, and the file it marks when it gets there.
struct ResumeHold {
  std::mutex mutex;
  std::string step;
  std::string marker;
};

ResumeHold& resume_hold() {
  static ResumeHold hold;
  return hold;
}

// Marks the file and never returns: the thread is given up to the test, which kills the process.
void hold_at_resume_step(std::string_view step) {
  auto& hold = resume_hold();
  std::string marker;
  {
    const std::lock_guard lock(hold.mutex);
    if (step != hold.step) return;
    marker = hold.marker;
  }
  { std::ofstream(marker, std::ios::app) << "started\n"; }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Every durable resume of the process that reaches `step` ("claimed" or "admitted") writes
// "started" to `marker` and stops there for good.
constexpr auto kHoldDurableResumeAt =
    signature("hold_durable_resume_at", arg<std::string>("step"), arg<std::string>("marker"));
Ref hold_durable_resume_at(Call, std::string step, std::string marker) {
  auto& hold = resume_hold();
  {
    const std::lock_guard lock(hold.mutex);
    hold.step = std::move(step);
    hold.marker = std::move(marker);
  }
  quorvantis::agent::durable::resume_step_probe.store(&hold_at_resume_step, std::memory_order_release);
  return Ref::borrow(Py_None);
}

}  // namespace

std::vector<FunctionDef> agent_runtime_functions() {
  return {function<kHoldAgentRuntimeLock, hold_agent_runtime_lock>("Hold an agent runtime's lock for a while."),
          function<kHoldDurableResumeAt, hold_durable_resume_at>(
              "Stop every durable resume of the process at a step, marking a file when it gets there.")};
}

}  // namespace quorvantis::python::testing
