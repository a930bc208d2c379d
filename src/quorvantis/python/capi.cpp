#include "quorvantis/python/capi.hpp"

namespace quorvantis::python {

std::string type_name(PyObject* object) {
  // Heap types carry their bare name; a static type's name may be dotted ("module.Name").
  std::string_view name = Py_TYPE(object)->tp_name;
  auto dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

bool try_str(PyObject* object, std::string& out) {
  Ref text = Ref::check(PyObject_Str(object));
  std::string_view view;
  if (!text || !utf8_view(text.get(), view)) {
    PyErr_Clear();
    return false;
  }
  out.assign(view);
  return true;
}

bool utf8_view(PyObject* object, std::string_view& out) {
  if (!PyUnicode_Check(object)) {
    raise(PyExc_TypeError, "'{}' object is not an instance of 'str'", type_name(object));
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (!data) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

void set_error_text(PyObject* type, std::string_view message) {
  // Invalid UTF-8 in a message (a byte string from a peer) is replaced rather than lost.
  Ref text = Ref::check(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
}

Ref new_str(std::string_view text) {
  return Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

void add_note_to_current(std::string_view note) {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exception = PyErr_GetRaisedException();
  if (!exception) return;
  Ref text = new_str(note);
  Ref result = text ? Ref::check(PyObject_CallMethod(exception, "add_note", "O", text.get())) : Ref();
  if (!result) PyErr_Clear();  // a note is a courtesy: never let it replace the real error
  PyErr_SetRaisedException(exception);
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value) {
    Ref text = new_str(note);
    Ref result = text ? Ref::check(PyObject_CallMethod(value, "add_note", "O", text.get())) : Ref();
    if (!result) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
#endif
}

std::string exception_type_name(PyObject* exception) {
  Ref name = Ref::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exception)), "__name__"));
  std::string_view text;
  if (name && utf8_view(name.get(), text)) return std::string(text);
  PyErr_Clear();
  return "Exception";
}

std::optional<std::size_t> errors_class_of(PyObject* exception, std::span<const char* const> names) {
  Ref errors = Ref::check(PyImport_ImportModule("quorvantis.errors"));
  if (!errors) {
    PyErr_Clear();
    return std::nullopt;
  }
  for (std::size_t index = 0; index < names.size(); ++index) {
    Ref cls = Ref::check(PyObject_GetAttrString(errors.get(), names[index]));
    if (!cls) {
      PyErr_Clear();
      return std::nullopt;
    }
    int matched = PyObject_IsInstance(exception, cls.get());
    if (matched < 0) PyErr_Clear();
    if (matched == 1) return index;
  }
  return std::nullopt;
}

std::string describe_exception(PyObject* exception) {
  std::string name;
  Ref qualname = Ref::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exception)), "__qualname__"));
  std::string_view qualname_text;
  if (qualname && utf8_view(qualname.get(), qualname_text)) {
    name = std::string(qualname_text);
  } else {
    PyErr_Clear();
    name = type_name(exception);
  }
  std::string message;
  if (!try_str(exception, message)) return name + ": <exception str() failed>";
  return fmt::format("{}: {}", name, message);
}

}  // namespace quorvantis::python
