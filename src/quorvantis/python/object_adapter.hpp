#pragma once
// What the native adapters over Python objects (an environment provider, a session store) share:
// calling a method of the object by name with positional arguments and reading what it returned.
// A coroutine the method returns runs on the loop the adapter captured; a plain method runs on the
// calling worker, under the lock (callbacks.hpp). The adapter turns every Python exception into its own error type
// through a mapper given the error name and the exception.

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/python/callbacks.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/future_error.hpp"

namespace quorvantis::python::adapter {

// Maps a Python exception to the adapter's error; called with the lock held.
template <class F>
concept ErrorMapper = requires(F& map, std::string_view name, PyObject* exception) {
  { map(name, exception) };
};

template <class F>
using MappedError = std::invoke_result_t<F&, std::string_view, PyObject*>;

// The adapter's Python object and the loop its coroutines run on. Dropped on any thread.
class PythonObject {
 public:
  PythonObject(ModuleRef module, GilSafeRef object, GilSafeRef loop)
      : module_(std::move(module)), object_(std::move(object)), loop_(std::move(loop)) {}

  ModuleState& state() const { return module_.state(); }
  PyObject* object() const { return object_.get(); }

  // `hasattr(object, name)` under the lock: 1, 0, or -1 with an exception set.
  int has_method(const char* name) const;

  // `object.<method>(*arguments())`, awaited when it returns an awaitable: the value, or the
  // exception raised by any step.
  boost::asio::awaitable<callbacks::Outcome> call_method(const char* method,
                                                         callbacks::ArgumentsBuilder arguments) const;

  // For the collector of the Python object that solely owns this adapter: the object may refer back
  // to that holder (a wrapper keeping its native provider).
  int traverse(visitproc visit, void* arg) const {
    if (int failed = object_.visit(visit, arg)) return failed;
    return loop_.visit(visit, arg);
  }
  void clear() {
    object_.reset();
    loop_.reset();
  }

 private:
  ModuleRef module_;
  GilSafeRef object_;
  GilSafeRef loop_;
};

namespace detail {

// The value through `<package_module>._jsonify` and `py_to_json`; nothing with an exception set.
std::optional<base::Json> jsonify(ModuleState& state, const char* package_module, PyObject* value);
// "{name} result": what a result of the wrong shape is called in its ValueError.
std::string result_label(std::string_view name);

template <class Map>
MappedError<Map> map_current(Map& map, std::string_view name) {
  Ref exception = fetch_exception();
  return map(name, exception.get());
}

}  // namespace detail

// The positional arguments of a call; null when building any of them failed.
template <class... Items>
Ref pack(const Items&... items) {
  if ((!items || ...)) return nullptr;
  return Ref::check(PyTuple_Pack(sizeof...(Items), items.get()...));
}

// Any value the method returns, None included, is success.
template <ErrorMapper Map>
boost::asio::awaitable<std::expected<void, MappedError<Map>>> call_unit(const PythonObject& target, const char* method,
                                                                        std::string_view name,
                                                                        callbacks::ArgumentsBuilder arguments, Map map) {
  auto outcome = co_await target.call_method(method, std::move(arguments));
  if (outcome) co_return std::expected<void, MappedError<Map>>{};
  RuntimeGil gil;
  callbacks::require(gil);
  co_return std::unexpected(map(name, outcome.error().exception.get()));
}

// The returned value read as a `T` from its JSON form, after the package module's `_jsonify`.
// What the method (or its coroutine) raised goes to `map`; the adapter's own failures after it (the
// package import, `_jsonify`, the conversion, a result of the wrong shape) go to `own`.
template <class T, ErrorMapper Map, ErrorMapper Own>
boost::asio::awaitable<std::expected<T, MappedError<Map>>> call_json(const PythonObject& target, const char* method,
                                                                     std::string_view name,
                                                                     callbacks::ArgumentsBuilder arguments,
                                                                     const char* package_module, Map map, Own own) {
  auto outcome = co_await target.call_method(method, std::move(arguments));
  RuntimeGil gil;
  callbacks::require(gil);
  if (!outcome) co_return std::unexpected(map(name, outcome.error().exception.get()));
  auto json = detail::jsonify(target.state(), package_module, outcome->get());
  outcome->reset();
  if (!json) co_return std::unexpected(detail::map_current(own, name));
  auto decoded = conversion::decode_record<T>(*json, detail::result_label(name));
  if (!decoded) co_return std::unexpected(detail::map_current(own, name));
  co_return std::move(*decoded);
}

// As above, every failure going to `map`.
template <class T, ErrorMapper Map>
boost::asio::awaitable<std::expected<T, MappedError<Map>>> call_json(const PythonObject& target, const char* method,
                                                                     std::string_view name,
                                                                     callbacks::ArgumentsBuilder arguments,
                                                                     const char* package_module, Map map) {
  co_return co_await call_json<T>(target, method, name, std::move(arguments), package_module, map, map);
}

}  // namespace quorvantis::python::adapter
