#include "quorvantis/python/object_adapter.hpp"

#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/future_error.hpp"

namespace quorvantis::python::adapter {

namespace asio = boost::asio;

namespace {
constexpr const char* kJsonify = "_jsonify";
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
