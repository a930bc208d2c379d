#pragma once
// The one way into native code from Python. Every function, method, constructor and property of
// the module enters through these trampolines: they parse the arguments by the callable's
// signature, hand the body its module state, and turn any C++ exception that escapes the body into
// a Python exception (MemoryError for a failed allocation, RuntimeError with the text otherwise),
// so no engine fault can abort the user's process. Entering also releases the references native
// threads dropped without the interpreter lock.
//
// Bodies have the form `Ref body(Call call, T1 a, T2 b, ...)` with one parameter per declared
// argument, and return the result (null with a Python exception set on failure).

#include <exception>
#include <new>
#include <tuple>
#include <utility>

#include "quorvantis/python/module_state.hpp"
#include "quorvantis/python/signature.hpp"

namespace quorvantis::python {

struct Call {
  ModuleState& state;
  // The module for a module function, the type for a constructor or static method, else the
  // instance.
  PyObject* self;
};

namespace detail {

void raise_native_failure(const std::exception* error);

template <typename R, typename F>
R guarded(R failure, F&& body) noexcept {
  release_pending_references();
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    raise_native_failure(&error);
  } catch (...) {
    raise_native_failure(nullptr);
  }
  return failure;
}

template <auto Body, typename Values>
PyObject* apply_body(Call call, Values&& values) {
  return std::apply([&](auto&&... value) { return Body(call, std::move(value)...); }, std::move(values)).release();
}

}  // namespace detail

// A module function (METH_FASTCALL | METH_KEYWORDS, the module as self).
template <const auto& Sig, auto Body>
PyObject* function_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
  return detail::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto values = Sig.parse(args, nargsf, kwnames);
    if (!values) return nullptr;
    return detail::apply_body<Body>(Call{module_state(module), module}, std::move(*values));
  });
}

// A method (METH_METHOD | METH_FASTCALL | METH_KEYWORDS): the state comes from the defining class.
template <const auto& Sig, auto Body>
PyObject* method_entry(PyObject* self, PyTypeObject* defining, PyObject* const* args, std::size_t nargsf,
                       PyObject* kwnames) noexcept {
  return detail::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto values = Sig.parse(args, static_cast<Py_ssize_t>(nargsf), kwnames);
    if (!values) return nullptr;
    return detail::apply_body<Body>(Call{type_state(defining), self}, std::move(*values));
  });
}

// A static method: a function bound to its class (see `TypeBuilder::static_method`).
template <const auto& Sig, auto Body>
PyObject* static_entry(PyObject* type, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
  return detail::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto values = Sig.parse(args, nargsf, kwnames);
    if (!values) return nullptr;
    return detail::apply_body<Body>(Call{type_state(reinterpret_cast<PyTypeObject*>(type)), type},
                                    std::move(*values));
  });
}

// A constructor (tp_new); the body builds the instance of `call.self`, the class.
template <const auto& Sig, auto Body>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return detail::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto values = Sig.parse_tuple(args, kwargs);
    if (!values) return nullptr;
    return detail::apply_body<Body>(Call{type_state(type), reinterpret_cast<PyObject*>(type)}, std::move(*values));
  });
}

namespace detail {

// Splits a constructor's keywords into those `params` declares and the rest, each keeping the
// caller's order. False with an exception set.
bool split_keywords(std::span<const ParamInfo> params, PyObject* kwargs, Ref& declared, Ref& extra);

}  // namespace detail

// A constructor that also takes any further keywords (`Name(value=None, **kwargs)`): the body gets
// them as its last parameter, a dict in the caller's order (empty when none were given).
template <const auto& Sig, auto Body>
PyObject* new_entry_with_keywords(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return detail::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto params = Sig.infos();
    Ref declared, extra;
    if (!detail::split_keywords(params, kwargs, declared, extra)) return nullptr;
    auto values = Sig.parse_tuple(args, declared.get());
    if (!values) return nullptr;
    return detail::apply_body<Body>(Call{type_state(type), reinterpret_cast<PyObject*>(type)},
                                    std::tuple_cat(std::move(*values), std::make_tuple(std::move(extra))));
  });
}

// A read-only property: `Ref body(Call call)`.
template <auto Body>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  return detail::guarded<PyObject*>(nullptr, [&]() -> PyObject* { return Body(Call{type_state(Py_TYPE(self)), self}).release(); });
}

}  // namespace quorvantis::python
