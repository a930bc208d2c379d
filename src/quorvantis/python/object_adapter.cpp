#include "quorvantis/python/object_adapter.hpp"

#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/future_error.hpp"

namespace quorvantis::python::adapter {

namespace asio = boost::asio;

namespace {
constexpr const char* kJsonify = "_jsonify";

// Deeper than this, a value takes `_jsonify`'s own road, which has its own limit and message.
constexpr int kPlainDepth = 200;

// Whether `_jsonify` would give back `value` unchanged but for fresh containers: exact dicts and
// lists of exact strings, integers, floats, booleans and None. A store's records are mostly that,
// and walking them here costs a fraction of rebuilding them in Python.
bool already_plain(PyObject* value, int depth) {
  if (value == Py_None || PyBool_Check(value) || PyUnicode_CheckExact(value) || PyLong_CheckExact(value) ||
      PyFloat_CheckExact(value)) {
    return true;
  }
  if (depth >= kPlainDepth) return false;
  if (PyDict_CheckExact(value)) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &position, &key, &item)) {
      if (!already_plain(item, depth + 1)) return false;
    }
    return true;
  }
  if (PyList_CheckExact(value)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      if (!already_plain(PyList_GET_ITEM(value, i), depth + 1)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

int PythonObject::has_method(const char* name) const {
  // As `hasattr`: only an AttributeError means "no".
  Ref attribute = Ref::check(PyObject_GetAttrString(object_.get(), name));
  if (attribute) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

asio::awaitable<callbacks::Outcome> PythonObject::call_method(const char* method,
                                                              callbacks::ArgumentsBuilder arguments) const {
  GilSafeRef callable;
  GilSafeRef loop;
  std::optional<ModuleRef> module;
  {
    RuntimeGil gil;
    callbacks::require(gil);
    // Looked up at every call: the object may change its methods.
    Ref bound = Ref::check(PyObject_GetAttrString(object_.get(), method));
    if (!bound) co_return std::unexpected(callbacks::current_error());
    callable = GilSafeRef(std::move(bound));
    loop = loop_.clone();
    module.emplace(module_.clone());
  }
  co_return co_await callbacks::call(std::move(*module), std::move(callable), std::move(arguments), std::move(loop),
                                     callbacks::Schedule::if_awaitable);
}

namespace detail {

std::optional<base::Json> jsonify(ModuleState& state, const char* package_module, PyObject* value) {
  // Mostly plain at once; failing that, walked to tell a value `_jsonify` would leave as it is.
  if (auto plain = conversion::plain_to_json(value)) return plain;
  if (already_plain(value, 0)) return conversion::py_to_json(state, value);
  Ref package = Ref::check(PyImport_ImportModule(package_module));
  if (!package) return std::nullopt;
  Ref function = Ref::check(PyObject_GetAttrString(package.get(), kJsonify));
  Ref plain = function ? Ref::check(PyObject_CallOneArg(function.get(), value)) : Ref();
  if (!plain) return std::nullopt;
  return conversion::py_to_json(state, plain.get());
}

std::string result_label(std::string_view name) { return fmt::format("{} result", name); }

}  // namespace detail

}  // namespace quorvantis::python::adapter
