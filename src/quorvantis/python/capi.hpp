#pragma once
// The small RAII layer over the CPython C API that every Python class of the module uses.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quorvantis::python {

// An owned (strong) reference. Must be destroyed with the interpreter lock held.
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  static Ref steal(PyObject* object) { return Ref(object); }
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  // Takes a new reference returned by a C-API call; a null result means an exception is set.
  static Ref check(PyObject* result) { return Ref(result); }

  Ref(const Ref& other) : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() { Py_CLEAR(object_); }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// A borrowed reference: valid while whoever owns the object keeps it alive.
class Borrowed {
 public:
  Borrowed(PyObject* object) : object_(object) {}
  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_;
};

// Holds the interpreter lock for one scope on any thread. It must not live across a suspension
// point: a coroutine resumed on another thread would release a lock it does not hold.
class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) {}
  ~Gil() { PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the interpreter lock for one scope of the thread that holds it.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Sets `type` with `message` whole: an embedded NUL does not cut it short.
void set_error_text(PyObject* type, std::string_view message);

// Sets `type` with a formatted message and returns null, for `return raise(...)` in C-API bodies.
template <typename... Args>
std::nullptr_t raise(PyObject* type, fmt::format_string<Args...> format, Args&&... args) {
  set_error_text(type, fmt::format(format, std::forward<Args>(args)...));
  return nullptr;
}

// Name of an object's type as Python prints it in messages ("int", "dict", "ToolResult").
std::string type_name(PyObject* object);

// `str(object)` as UTF-8, or nothing with the exception cleared.
bool try_str(PyObject* object, std::string& out);

// UTF-8 view of a str object; valid as long as the object lives. Fails (exception set) for non-str.
bool utf8_view(PyObject* object, std::string_view& out);

Ref new_str(std::string_view text);

// A new list of `wrap(item)` for each of `items`, in order; null with an exception set when a
// `wrap` fails (the list made so far is dropped).
template <typename Items, typename Wrap>
Ref new_list(Items& items, Wrap wrap) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  if (!list) return nullptr;
  Py_ssize_t index = 0;
  for (auto& item : items) {
    Ref element = wrap(item);
    if (!element) return nullptr;
    PyList_SET_ITEM(list.get(), index++, element.release());
  }
  return list;
}

// Adds `note` to the exception being raised (BaseException.add_note).
void add_note_to_current(std::string_view note);

// The `__name__` of an exception's type, "Exception" when it cannot be read.
std::string exception_type_name(PyObject* exception);

// The index of the first of `names`, classes of the package's `quorvantis.errors`, that `exception`
// is an instance of. Nothing when the module or a class is missing or none matches; every Python
// error met on the way is discarded.
std::optional<std::size_t> errors_class_of(PyObject* exception, std::span<const char* const> names);

// "Qualname: message" of an exception object; ": <exception str() failed>" when str() fails.
std::string describe_exception(PyObject* exception);

}  // namespace quorvantis::python
