// Probes that drive the awaitable bridge and the Python-callback procedure the way the engine's own
// classes will, so pytest can watch them from the outside.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvantis/async/sleep.hpp"
#include "quorvantis/python/callbacks.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/probes/probes_testing.hpp"

namespace quorvantis::python::testing {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Result = std::expected<base::Json, PyFutureError>;

constexpr const char* kAbandoned = "abandoned";

// The callback's outcome as the probe's result: JSON of its value, or its exception's text.
Result outcome_to_result(ModuleState& state, callbacks::Outcome outcome) {
  RuntimeGil gil;
  if (!gil.held()) return std::unexpected(PyFutureError(PyFutureError::Kind::quorvantis, "exiting"));
  if (!outcome) return std::unexpected(PyFutureError::from_exception(outcome.error().exception.get()));
  auto json = conversion::py_to_json(state, outcome->get());
  if (!json) return std::unexpected(PyFutureError::from_current_exception());
  return std::move(*json);
}

asio::awaitable<Result> call_once(ModuleRef module, GilSafeRef callback, GilSafeRef argument, GilSafeRef loop,
                                  callbacks::Schedule schedule, std::optional<std::uint64_t> abandon_after_ms) {
  ModuleState& state = module.state();
  auto arguments = [argument = std::move(argument)]() -> Ref { return Ref::check(PyTuple_Pack(1, argument.get())); };
  auto call = callbacks::call(std::move(module), std::move(callback), std::move(arguments), std::move(loop), schedule);
  if (!abandon_after_ms) co_return outcome_to_result(state, co_await std::move(call));
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(*abandon_after_ms));
  auto first = co_await (std::move(call) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return base::Json(kAbandoned);
  co_return outcome_to_result(state, std::move(std::get<0>(first)));
}

constexpr auto kCallCallback =
    signature("call_callback", arg<Ref>("callback"), arg<Ref>("loop"), arg<Ref>("argument"),
              arg<bool>("if_awaitable", false), arg<std::optional<std::uint64_t>>("abandon_after_ms", none));

Ref call_callback(Call call, Ref callback, Ref loop, Ref argument, bool if_awaitable,
                  std::optional<std::uint64_t> abandon_after_ms) {
  auto schedule = if_awaitable ? callbacks::Schedule::if_awaitable : callbacks::Schedule::always;
  return Ref::steal(bridge::spawn_py_future(
      call.state,
      call_once(ModuleRef(call.state), GilSafeRef(std::move(callback)), GilSafeRef(std::move(argument)),
                GilSafeRef(std::move(loop)), schedule, abandon_after_ms),
      json_result_to_py));
}

asio::awaitable<Result> call_repeatedly(ModuleRef module, GilSafeRef callback, GilSafeRef loop, std::uint64_t times) {
  for (std::uint64_t i = 0; i < times; ++i) {
    GilSafeRef callable;
    GilSafeRef loop_ref;
    std::optional<ModuleRef> module_ref;
    {
      RuntimeGil gil;
      if (!gil.held()) co_return std::unexpected(PyFutureError(PyFutureError::Kind::quorvantis, "exiting"));
      callable = callback.clone();
      loop_ref = loop.clone();
      module_ref.emplace(module.clone());
    }
    auto outcome = co_await callbacks::call(std::move(*module_ref), std::move(callable),
                                            [] { return Ref::check(PyTuple_New(0)); }, std::move(loop_ref),
                                            callbacks::Schedule::always);
    if (!outcome) co_return outcome_to_result(module.state(), std::move(outcome));
    // Dropped under the lock, as a caller reading it would, so the probe queues no release per call.
    RuntimeGil gil;
    if (gil.held()) outcome->reset();
  }
  co_return base::Json(times);
}

constexpr auto kCallCallbackTimes =
    signature("call_callback_times", arg<Ref>("callback"), arg<Ref>("loop"), arg<std::uint64_t>("times"));

Ref call_callback_times(Call call, Ref callback, Ref loop, std::uint64_t times) {
  return Ref::steal(bridge::spawn_py_future(
      call.state,
      call_repeatedly(ModuleRef(call.state), GilSafeRef(std::move(callback)), GilSafeRef(std::move(loop)), times),
      json_result_to_py));
}

// Counters of `tracked_sleep` operations: started, reached their end, and unwound (frame gone).
std::atomic<std::uint64_t> started{0}, finished{0}, unwound{0};

struct CountUnwind {
  ~CountUnwind() { ++unwound; }
};

asio::awaitable<Result> tracked(std::uint64_t delay_ms) {
  CountUnwind guard;
  ++started;
  co_await async::sleep_for(std::chrono::milliseconds(delay_ms));
  ++finished;
  co_return base::Json(delay_ms);
}

constexpr auto kTrackedSleep = signature("tracked_sleep", arg<std::uint64_t>("delay_ms"));

Ref tracked_sleep(Call call, std::uint64_t delay_ms) {
  return Ref::steal(bridge::spawn_py_future(call.state, tracked(delay_ms), json_result_to_py));
}

constexpr auto kTrackedCounts = signature("tracked_counts");

Ref tracked_counts(Call) {
  return conversion::json_to_py({{"started", started.load()}, {"finished", finished.load()}, {"unwound", unwound.load()}});
}

constexpr auto kQueuedLoopJobs = signature("queued_loop_jobs", arg<Ref>("loop"));

Ref queued_loop_jobs(Call, Ref loop) { return Ref::check(PyLong_FromSize_t(bridge::queued_loop_jobs(loop.get()))); }

constexpr auto kDeferredReleases = signature("deferred_releases");

Ref deferred_releases(Call) { return Ref::check(PyLong_FromUnsignedLongLong(deferred_release_count())); }

asio::awaitable<Result> failing(PyFutureError error) { co_return std::unexpected(std::move(error)); }

constexpr auto kFailWith =
    signature("fail_with", arg<std::uint8_t>("kind"), arg<std::string>("message"), arg<std::optional<std::string>>("code", none));

Ref fail_with(Call call, std::uint8_t kind, std::string message, std::optional<std::string> code) {
  if (kind > static_cast<std::uint8_t>(PyFutureError::Kind::coded_state)) return raise(PyExc_ValueError, "no such kind");
  PyFutureError error = code ? PyFutureError::coded(message, *code)
                             : PyFutureError(static_cast<PyFutureError::Kind>(kind), message);
  return Ref::steal(bridge::spawn_py_future(call.state, failing(std::move(error)), json_result_to_py));
}

asio::awaitable<std::expected<GilSafeRef, PyFutureError>> hold(GilSafeRef value) { co_return std::move(value); }

constexpr auto kDeliverConverted = signature("deliver_converted", arg<Ref>("value"), arg<Ref>("converter"));

// Delivers `converter(value)`, called under the lock by the delivery task as a result conversion.
Ref deliver_converted(Call call, Ref value, Ref converter) {
  return Ref::steal(bridge::spawn_py_future(call.state, hold(GilSafeRef(std::move(value))),
                                             [converter = GilSafeRef(std::move(converter))](GilSafeRef&& value) {
                                               return Ref::check(PyObject_CallOneArg(converter.get(), value.get()));
                                             }));
}

constexpr auto kToMetadata = signature("to_metadata", arg<Ref>("value", none));

// `optional_py_to_metadata` of the argument (None when left out).
Ref to_metadata(Call call, Ref value) {
  auto metadata = conversion::optional_py_to_metadata(call.state, value.get());
  return metadata ? conversion::json_to_py(*metadata) : nullptr;
}

// Runs a native timer of `period_ms` for `ticks` ticks on the runtime and resolves to its worst
// lateness in microseconds: it stays small only while the runtime's workers are free.
asio::awaitable<Result> measure_timer(std::uint64_t period_ms, std::uint64_t ticks) {
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  std::int64_t worst = 0;
  for (std::uint64_t i = 0; i < ticks; ++i) {
    next += std::chrono::milliseconds(period_ms);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    auto late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - next).count();
    worst = std::max(worst, static_cast<std::int64_t>(late));
  }
  co_return base::Json(worst);
}

constexpr auto kTimerLateness = signature("timer_lateness", arg<std::uint64_t>("period_ms"), arg<std::uint64_t>("ticks"));

Ref timer_lateness(Call call, std::uint64_t period_ms, std::uint64_t ticks) {
  return Ref::steal(bridge::spawn_py_future(call.state, measure_timer(period_ms, ticks), json_result_to_py));
}

}  // namespace

std::vector<FunctionDef> bridge_functions() {
  return {
      function<kCallCallback, call_callback>("Call a Python callback from native code and resolve to its JSON result."),
      function<kCallCallbackTimes, call_callback_times>("Await a coroutine callback from native code, one call after another."),
      function<kTrackedSleep, tracked_sleep>("Sleep natively, counting starts, ends and unwinds."),
      function<kTrackedCounts, tracked_counts>("The counters of tracked_sleep."),
      function<kQueuedLoopJobs, queued_loop_jobs>("How many jobs, finished operations' deliveries among them, wait for the loop's next turn."),
      function<kDeferredReleases, deferred_releases>(
          "How many Python references runtime threads have queued for release without the lock so far."),
      function<kFailWith, fail_with>("Fail the awaitable with a PyFutureError."),
      function<kToMetadata, to_metadata>("Convert a value to a metadata object."),
      function<kDeliverConverted, deliver_converted>("Deliver converter(value), converted by the delivery task."),
      function<kTimerLateness, timer_lateness>("Run a native timer and resolve to its worst lateness in microseconds."),
  };
}

}  // namespace quorvantis::python::testing
