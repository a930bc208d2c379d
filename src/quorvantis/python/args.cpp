#include "quorvantis/python/args.hpp"

#include "quorvantis/python/future_error.hpp"

namespace quorvantis::python {

namespace {

bool same_name(PyObject* keyword, std::string_view name) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(keyword, &size);
  return data && std::string_view(data, static_cast<std::size_t>(size)) == name;
}

std::string positional_range(std::span<const ParamInfo> params, std::size_t& capacity) {
  std::size_t required = 0;
  capacity = 0;
  for (const ParamInfo& param : params) {
    if (param.kind == ParamKind::keyword_only) continue;
    ++capacity;
    required += param.required ? 1 : 0;
  }
  if (required == capacity) return fmt::format("{}", capacity);
  return fmt::format("from {} to {}", required, capacity);
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    text += fmt::format("'{}'", names[i]);
  }
  return text;
}

bool report_missing(std::string_view function, std::span<const ParamInfo> params, const std::vector<PyObject*>& values,
                    bool keyword_only) {
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < params.size(); ++i) {
    bool is_keyword_only = params[i].kind == ParamKind::keyword_only;
    if (params[i].required && !values[i] && is_keyword_only == keyword_only) missing.push_back(params[i].name);
  }
  if (missing.empty()) return false;
  raise(PyExc_TypeError, "{}() missing {} required {}argument{}: {}", function, missing.size(),
        keyword_only ? "keyword-only " : "", missing.size() == 1 ? "" : "s", quoted_list(missing));
  return true;
}

}  // namespace

std::optional<Arguments> Arguments::parse(std::string_view function, std::span<const ParamInfo> params,
                                          PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                                          ArgumentErrors errors) {
  Arguments parsed(params, errors);
  auto positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  std::size_t capacity = 0;
  std::string range = positional_range(params, capacity);
  if (positional > capacity) {
    raise(PyExc_TypeError, "{}() takes {} positional argument{} but {} {} given", function, range,
          capacity == 1 ? "" : "s", positional, positional == 1 ? "was" : "were");
    return std::nullopt;
  }
  for (std::size_t i = 0; i < positional; ++i) parsed.values_[i] = args[i];

  std::vector<std::string_view> positional_only_named;
  Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    std::size_t index = 0;
    while (index < params.size() && !same_name(keyword, params[index].name)) ++index;
    if (index < params.size() && params[index].kind == ParamKind::positional_only) {
      positional_only_named.push_back(params[index].name);
      continue;
    }
    if (index == params.size()) {
      std::string name;
      try_str(keyword, name);
      raise(PyExc_TypeError, "{}() got an unexpected keyword argument '{}'", function, name);
      return std::nullopt;
    }
    if (parsed.values_[index]) {
      raise(PyExc_TypeError, "{}() got multiple values for argument '{}'", function, params[index].name);
      return std::nullopt;
    }
    parsed.values_[index] = args[positional + static_cast<std::size_t>(k)];
  }
  if (!positional_only_named.empty()) {
    std::string names;
    for (std::string_view name : positional_only_named) names += (names.empty() ? "" : ", ") + std::string(name);
    raise(PyExc_TypeError, "{}() got some positional-only arguments passed as keyword arguments: '{}'", function,
          names);
    return std::nullopt;
  }
  if (report_missing(function, params, parsed.values_, false) ||
      report_missing(function, params, parsed.values_, true)) {
    return std::nullopt;
  }
  return parsed;
}

std::optional<Arguments> Arguments::parse_tuple(std::string_view function, std::span<const ParamInfo> params,
                                                PyObject* args, PyObject* kwargs, ArgumentErrors errors) {
  Py_ssize_t positional = args ? PyTuple_GET_SIZE(args) : 0;
  std::vector<PyObject*> flat;
  flat.reserve(static_cast<std::size_t>(positional) + (kwargs ? PyDict_GET_SIZE(kwargs) : 0));
  for (Py_ssize_t i = 0; i < positional; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  Ref names;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    names = Ref::check(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!names) return std::nullopt;
    PyObject *key, *value;
    Py_ssize_t position = 0, i = 0;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      PyTuple_SET_ITEM(names.get(), i++, Py_NewRef(key));
      flat.push_back(value);
    }
  }
  // The parsed arguments borrow from `args` and `kwargs`, which the caller keeps alive.
  return parse(function, params, flat.data(), positional, names.get(), errors);
}

bool Arguments::name_failure(std::size_t index) const {
  std::string_view name = params_[index].name;
  if (errors_ == ArgumentErrors::note) {
    add_note_to_current(fmt::format("while processing '{}'", name));
    return false;
  }
  name_argument_error(name);
  return false;
}

std::nullptr_t name_argument_error(std::string_view name) {
  Ref exception = fetch_exception();
  std::string message;
  if (!exception || !try_str(exception.get(), message)) message = "<exception str() failed>";
  Ref text = new_str(fmt::format("argument '{}': {}", name, message));
  if (!text) return nullptr;
  // Keep the conversion's class (TypeError, OverflowError, …), reworded to name the parameter. A
  // class that is not built from one message (a codec's error, for a str that cannot be encoded)
  // gives the TypeError of a value the parameter cannot take.
  PyObject* type_object = exception ? reinterpret_cast<PyObject*>(Py_TYPE(exception.get())) : PyExc_TypeError;
  Ref reworded = Ref::check(PyObject_CallOneArg(type_object, text.get()));
  if (!reworded) {
    PyErr_Clear();
    reworded = Ref::check(PyObject_CallOneArg(PyExc_TypeError, text.get()));
    if (!reworded) return nullptr;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(reworded.get())), reworded.get());
  return nullptr;
}

bool refuse_nul(std::string_view value, std::string_view name) {
  if (value.find('\0') == std::string_view::npos) return true;
  raise(PyExc_ValueError, "embedded null byte");
  add_note_to_current(fmt::format("while processing '{}'", name));
  return false;
}

bool refuse_nul(const std::optional<std::vector<std::string>>& values, std::string_view name) {
  if (!values) return true;
  for (const std::string& value : *values) {
    if (!refuse_nul(value, name)) return false;
  }
  return true;
}

bool from_py(PyObject* object, bool& out) {
  if (!PyBool_Check(object)) {
    raise(PyExc_TypeError, "'{}' object is not an instance of 'bool'", type_name(object));
    return false;
  }
  out = object == Py_True;
  return true;
}

bool from_py(PyObject* object, std::string& out) {
  std::string_view view;
  if (!utf8_view(object, view)) return false;
  out.assign(view);
  return true;
}

bool from_py(PyObject* object, double& out) {
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool from_py(PyObject* object, std::int64_t& out) {
  // PyNumber_Index accepts int, its subclasses and __index__ objects, and words the TypeError.
  Ref index = Ref::check(PyNumber_Index(object));
  if (!index) return false;
  long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool from_py(PyObject* object, std::uint64_t& out) {
  Ref index = Ref::check(PyNumber_Index(object));
  if (!index) return false;
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool from_py(PyObject* object, Ref& out) {
  out = Ref::borrow(object);
  return true;
}

bool check_sequence(PyObject* object) {
  if (PyUnicode_Check(object)) {
    raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(object)) {
    raise(PyExc_TypeError, "'{}' object is not an instance of 'Sequence'", type_name(object));
    return false;
  }
  return true;
}

bool check_dict(PyObject* object) {
  if (PyDict_Check(object)) return true;
  raise(PyExc_TypeError, "'{}' object is not an instance of 'dict'", type_name(object));
  return false;
}

bool check_instance(PyObject* object, PyTypeObject* type) {
  if (PyObject_TypeCheck(object, type)) return true;
  std::string_view name = type->tp_name;  // dotted for the module's classes
  raise(PyExc_TypeError, "'{}' object is not an instance of '{}'", type_name(object), name.substr(name.rfind('.') + 1));
  return false;
}

Ref native_instance(PyObject* object, PyTypeObject* type, std::string_view refusal) {
  if (PyObject_TypeCheck(object, type)) return Ref::borrow(object);
  Ref to_native = Ref::check(PyObject_GetAttrString(object, "to_native"));
  if (!to_native) {
    PyErr_Clear();
    return raise(PyExc_ValueError, "{}", refusal);
  }
  Ref native = Ref::check(PyObject_CallNoArgs(to_native.get()));
  if (!native || !check_instance(native.get(), type)) return nullptr;
  return native;
}

}  // namespace quorvantis::python
