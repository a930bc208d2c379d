// `_bridge_probe`: a test-only module that drives the awaitable bridge and the Python-callback
// procedure the way the engine's own classes will, so pytest can watch them from the outside.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvantis/async/sleep.hpp"
#include "quorvantis/python/args.hpp"
#include "quorvantis/python/callbacks.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/module_function.hpp"
#include "quorvantis/python/runtime.hpp"

namespace quorvantis::python {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Result = std::expected<base::Json, PyFutureError>;

constexpr const char* kAbandoned = "abandoned";

Ref echo(base::Json&& value) { return conversion::json_to_py(value); }

// The callback's outcome as the probe's result: JSON of its value, or its exception's text.
Result outcome_to_result(callbacks::Outcome outcome) {
  RuntimeGil gil;
  if (!gil.held()) return std::unexpected(PyFutureError(PyFutureError::Kind::quorvantis, "exiting"));
  if (!outcome) return std::unexpected(PyFutureError::from_exception(outcome.error().exception.get()));
  auto json = conversion::py_to_json(outcome->get());
  if (!json) return std::unexpected(PyFutureError::from_current_exception());
  return std::move(*json);
}

asio::awaitable<Result> call_once(GilSafeRef callback, GilSafeRef argument, GilSafeRef loop,
                                  callbacks::Schedule schedule, std::optional<std::uint64_t> abandon_after_ms) {
  auto arguments = [argument = std::move(argument)]() -> Ref { return Ref::check(PyTuple_Pack(1, argument.get())); };
  auto call = callbacks::call(std::move(callback), std::move(arguments), std::move(loop), schedule);
  if (!abandon_after_ms) co_return outcome_to_result(co_await std::move(call));
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(*abandon_after_ms));
  auto first = co_await (std::move(call) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return base::Json(kAbandoned);
  co_return outcome_to_result(std::move(std::get<0>(first)));
}

constexpr Param kCallParams[] = {{"callback"}, {"loop"}, {"argument"}, {"if_awaitable", false}, {"abandon_after_ms", false}};

PyObject* call_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = Arguments::parse("call_callback", kCallParams, args, nargs, kwnames);
  if (!a) return nullptr;
  bool if_awaitable = false;
  std::optional<std::uint64_t> abandon_after_ms;
  if (!a->convert(3, if_awaitable) || !a->convert(4, abandon_after_ms)) return nullptr;
  auto schedule = if_awaitable ? callbacks::Schedule::if_awaitable : callbacks::Schedule::always;
  return runtime::spawn_py_future(call_once(GilSafeRef::borrow(a->get(0)), GilSafeRef::borrow(a->get(2)),
                                            GilSafeRef::borrow(a->get(1)), schedule, abandon_after_ms),
                                  echo);
}

asio::awaitable<Result> call_repeatedly(GilSafeRef callback, GilSafeRef loop, std::uint64_t times) {
  for (std::uint64_t i = 0; i < times; ++i) {
    GilSafeRef callable;
    GilSafeRef loop_ref;
    {
      RuntimeGil gil;
      if (!gil.held()) co_return std::unexpected(PyFutureError(PyFutureError::Kind::quorvantis, "exiting"));
      callable = callback.clone();
      loop_ref = loop.clone();
    }
    auto outcome = co_await callbacks::call(std::move(callable), [] { return Ref::check(PyTuple_New(0)); },
                                            std::move(loop_ref), callbacks::Schedule::always);
    if (!outcome) co_return outcome_to_result(std::move(outcome));
  }
  co_return base::Json(times);
}

constexpr Param kRepeatParams[] = {{"callback"}, {"loop"}, {"times"}};

PyObject* call_callback_times(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = Arguments::parse("call_callback_times", kRepeatParams, args, nargs, kwnames);
  if (!a) return nullptr;
  std::uint64_t times = 0;
  if (!a->convert(2, times)) return nullptr;
  return runtime::spawn_py_future(call_repeatedly(GilSafeRef::borrow(a->get(0)), GilSafeRef::borrow(a->get(1)), times),
                                  echo);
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

constexpr Param kDelayParams[] = {{"delay_ms"}};

PyObject* tracked_sleep(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = Arguments::parse("tracked_sleep", kDelayParams, args, nargs, kwnames);
  std::uint64_t delay_ms = 0;
  if (!a || !a->convert(0, delay_ms)) return nullptr;
  return runtime::spawn_py_future(tracked(delay_ms), echo);
}

PyObject* tracked_counts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!Arguments::parse("tracked_counts", {}, args, nargs, kwnames)) return nullptr;
  return conversion::json_to_py({{"started", started.load()}, {"finished", finished.load()}, {"unwound", unwound.load()}})
      .release();
}

asio::awaitable<Result> failing(PyFutureError error) { co_return std::unexpected(std::move(error)); }

constexpr Param kFailParams[] = {{"kind"}, {"message"}, {"code", false}};

PyObject* fail_with(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = Arguments::parse("fail_with", kFailParams, args, nargs, kwnames);
  std::uint8_t kind = 0;
  std::string message;
  std::optional<std::string> code;
  if (!a || !a->convert(0, kind) || !a->convert(1, message) || !a->convert(2, code)) return nullptr;
  if (kind > static_cast<std::uint8_t>(PyFutureError::Kind::coded_state)) return raise(PyExc_ValueError, "no such kind");
  PyFutureError error = code ? PyFutureError::coded(message, *code)
                             : PyFutureError(static_cast<PyFutureError::Kind>(kind), message);
  return runtime::spawn_py_future(failing(std::move(error)), echo);
}

asio::awaitable<std::expected<GilSafeRef, PyFutureError>> hold(GilSafeRef value) { co_return std::move(value); }

constexpr Param kConvertParams[] = {{"value"}, {"converter"}};

// Delivers `converter(value)`, called under the lock by the delivery task as a result conversion.
PyObject* deliver_converted(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = Arguments::parse("deliver_converted", kConvertParams, args, nargs, kwnames);
  if (!a) return nullptr;
  return runtime::spawn_py_future(hold(GilSafeRef::borrow(a->get(0))),
                                  [converter = GilSafeRef::borrow(a->get(1))](GilSafeRef&& value) {
                                    return Ref::check(PyObject_CallOneArg(converter.get(), value.get()));
                                  });
}

constexpr Param kMetadataParams[] = {{"value", false}};

// `optional_py_to_metadata` of the argument, or of nothing when it is left out.
PyObject* to_metadata(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = Arguments::parse("to_metadata", kMetadataParams, args, nargs, kwnames);
  if (!a) return nullptr;
  auto metadata = conversion::optional_py_to_metadata(a->get(0));
  return metadata ? conversion::json_to_py(*metadata).release() : nullptr;
}

int exec(PyObject* module) {
  FunctionSpec functions[] = {
      {"call_callback", call_callback, "call_callback(callback, loop, argument, if_awaitable=False, abandon_after_ms=None)",
       "Call a Python callback from native code and resolve to its JSON result."},
      {"call_callback_times", call_callback_times, "call_callback_times(callback, loop, times)",
       "Await a coroutine callback from native code, one call after another."},
      {"tracked_sleep", tracked_sleep, "tracked_sleep(delay_ms)", "Sleep natively, counting starts, ends and unwinds."},
      {"tracked_counts", tracked_counts, "tracked_counts()", "The counters of tracked_sleep."},
      {"fail_with", fail_with, "fail_with(kind, message, code=None)", "Fail the awaitable with a PyFutureError."},
      {"to_metadata", to_metadata, "to_metadata(value=None)", "Convert a value to a metadata object."},
      {"deliver_converted", deliver_converted, "deliver_converted(value, converter)",
       "Deliver converter(value), converted by the delivery task."},
  };
  for (const FunctionSpec& spec : functions) {
    Ref function = make_function(spec, module);
    if (!function || PyModule_AddObjectRef(module, spec.name, function.get()) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec)}, {0, nullptr}};
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_bridge_probe", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace quorvantis::python

PyMODINIT_FUNC PyInit__bridge_probe() { return PyModuleDef_Init(&quorvantis::python::definition); }
