#include "quorvantis/python/environment/python_provider.hpp"

#include <array>
#include <utility>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/python/args.hpp"
#include "quorvantis/python/conversion.hpp"

namespace quorvantis::python {

namespace env = quorvantis::environment;
using adapter::pack;

namespace {

constexpr const char* kEnvironmentPackage = "quorvantis.environment";
constexpr const char* kRenderContext = "render_context";
constexpr const char* kRenderEnvironmentContext = "render_environment_context";
constexpr const char* kContentNotBytes = "content must be bytes or string";

struct EnvironmentErrorRule {
  std::string_view needle;
  env::EnvironmentError::Kind kind;
};

// Tested in order on the lower-cased display text; the first hit decides.
constexpr std::array<EnvironmentErrorRule, 8> kEnvironmentErrorRules{{
    {"not found", env::EnvironmentError::Kind::not_found},
    {"no such file", env::EnvironmentError::Kind::not_found},
    {"filenotfounderror", env::EnvironmentError::Kind::not_found},
    {"denied", env::EnvironmentError::Kind::access_denied},
    {"permission", env::EnvironmentError::Kind::access_denied},
    {"unsupported", env::EnvironmentError::Kind::unsupported},
    {"notimplemented", env::EnvironmentError::Kind::unsupported},
    {"invalid", env::EnvironmentError::Kind::invalid_request},
}};

struct MapEnvironmentError {
  env::EnvironmentError operator()(std::string_view name, PyObject* exception) const {
    return py_err_to_environment_error(name, exception);
  }
};

Ref py_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

// The shell command as the provider sees it: "timeout_seconds" always present, None when unset.
base::Json shell_command_json(const env::ShellCommand& command) {
  base::Json json = env::to_json(command);
  if (!json.contains("timeout_seconds")) json["timeout_seconds"] = nullptr;
  return json;
}

}  // namespace

env::EnvironmentError py_err_to_environment_error(std::string_view name, PyObject* exception) {
  std::string text = describe_exception(exception);
  std::string folded = text;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const EnvironmentErrorRule& rule : kEnvironmentErrorRules) {
    if (folded.find(rule.needle) != std::string::npos) return env::EnvironmentError(rule.kind, std::move(text));
  }
  return env::EnvironmentError::provider_failed(fmt::format("{} failed: {}", name, text));
}

bool extract_bytes(PyObject* value, std::string& out) {
  if (PyBytes_Check(value)) {
    out.assign(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
    return true;
  }
  if (!PyUnicode_Check(value) && PySequence_Check(value)) {
    Ref fast = Ref::check(PySequence_Fast(value, ""));
    if (fast) {
      Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.get());
      PyObject** items = PySequence_Fast_ITEMS(fast.get());
      std::string bytes;
      bytes.reserve(static_cast<std::size_t>(size));
      for (Py_ssize_t i = 0; i < size; ++i) {
        long byte = PyLong_Check(items[i]) ? PyLong_AsLong(items[i]) : -1;
        if (byte < 0 || byte > 255) break;
        bytes.push_back(static_cast<char>(byte));
      }
      if (bytes.size() == static_cast<std::size_t>(size)) {
        out = std::move(bytes);
        return true;
      }
    }
    PyErr_Clear();
  }
  if (PyUnicode_Check(value)) return from_py(value, out);
  raise(PyExc_ValueError, "{}", kContentNotBytes);
  return false;
}

template <class T>
env::EnvironmentTask<T> PythonEnvironmentProvider::call_json(const char* method,
                                                            callbacks::ArgumentsBuilder arguments) const {
  co_return co_await adapter::call_json<T>(target_, method, method, std::move(arguments), kEnvironmentPackage,
                                           MapEnvironmentError{});
}

env::EnvironmentTask<void> PythonEnvironmentProvider::call_unit(const char* method,
                                                               callbacks::ArgumentsBuilder arguments) const {
  co_return co_await adapter::call_unit(target_, method, method, std::move(arguments), MapEnvironmentError{});
}

env::EnvironmentResult<bool> PythonEnvironmentProvider::has_method(const char* method, std::string_view name) const {
  RuntimeGil gil;
  callbacks::require(gil);
  int found = target_.has_method(method);
  if (found < 0) {
    Ref exception = fetch_exception();
    return std::unexpected(py_err_to_environment_error(name, exception.get()));
  }
  return found == 1;
}

env::EnvironmentTask<std::string> PythonEnvironmentProvider::read_text(std::string path) {
  return call_json<std::string>("read_text", [path = std::move(path)] { return pack(new_str(path)); });
}

env::EnvironmentTask<std::string> PythonEnvironmentProvider::read_bytes(std::string path, std::uint64_t offset,
                                                                       std::optional<std::uint64_t> length) {
  auto arguments = [path = std::move(path), offset, length] {
    Ref py_length = length ? Ref::check(PyLong_FromUnsignedLongLong(*length)) : Ref::borrow(Py_None);
    return pack(new_str(path), Ref::check(PyLong_FromUnsignedLongLong(offset)), py_length);
  };
  auto outcome = co_await target_.call_method("read_bytes", std::move(arguments));
  RuntimeGil gil;
  callbacks::require(gil);
  std::string bytes;
  if (outcome && extract_bytes(outcome->get(), bytes)) co_return bytes;
  Ref exception = outcome ? fetch_exception() : std::move(outcome.error().exception).into_ref();
  co_return std::unexpected(py_err_to_environment_error("read_bytes", exception.get()));
}

env::EnvironmentTask<void> PythonEnvironmentProvider::write_text(std::string path, std::string content) {
  return call_unit("write_text", [path = std::move(path), content = std::move(content)] {
    return pack(new_str(path), new_str(content));
  });
}

env::EnvironmentTask<void> PythonEnvironmentProvider::create_dir(std::string path, bool parents) {
  return call_unit("create_dir", [path = std::move(path), parents] { return pack(new_str(path), py_bool(parents)); });
}

env::EnvironmentTask<void> PythonEnvironmentProvider::delete_path(std::string path, bool recursive) {
  return call_unit("delete_path",
                   [path = std::move(path), recursive] { return pack(new_str(path), py_bool(recursive)); });
}

env::EnvironmentTask<void> PythonEnvironmentProvider::move_path(std::string src, std::string dst, bool overwrite) {
  return call_unit("move_path", [src = std::move(src), dst = std::move(dst), overwrite] {
    return pack(new_str(src), new_str(dst), py_bool(overwrite));
  });
}

env::EnvironmentTask<void> PythonEnvironmentProvider::copy_path(std::string src, std::string dst, bool overwrite) {
  return call_unit("copy_path", [src = std::move(src), dst = std::move(dst), overwrite] {
    return pack(new_str(src), new_str(dst), py_bool(overwrite));
  });
}

env::EnvironmentTask<std::string> PythonEnvironmentProvider::write_scratch_file(std::string filename,
                                                                               std::string content) {
  return call_json<std::string>("write_scratch_file", [filename = std::move(filename), content = std::move(content)] {
    return pack(new_str(filename),
                Ref::check(PyBytes_FromStringAndSize(content.data(), static_cast<Py_ssize_t>(content.size()))));
  });
}

env::EnvironmentTask<env::FileStat> PythonEnvironmentProvider::stat(std::string path) {
  return call_json<env::FileStat>("stat", [path = std::move(path)] { return pack(new_str(path)); });
}

env::EnvironmentTask<std::vector<std::string>> PythonEnvironmentProvider::list(std::string path) {
  return call_json<std::vector<std::string>>("list", [path = std::move(path)] { return pack(new_str(path)); });
}

env::EnvironmentTask<env::ShellOutput> PythonEnvironmentProvider::run_shell(env::ShellCommand command) {
  return call_json<env::ShellOutput>("run_shell", [json = shell_command_json(command)] {
    return pack(conversion::json_to_py(json));
  });
}

env::EnvironmentTask<std::optional<std::string>> PythonEnvironmentProvider::render_environment_context() {
  // The error name stays `render_context` whichever of the two methods the object has.
  const char* method = kRenderContext;
  auto found = has_method(kRenderContext, kRenderContext);
  if (found && !*found) {
    method = kRenderEnvironmentContext;
    found = has_method(kRenderEnvironmentContext, kRenderContext);
  }
  if (!found) co_return base::forward_error(std::move(found));
  if (!*found) co_return std::nullopt;
  auto outcome = co_await target_.call_method(method, [] { return Ref::check(PyTuple_New(0)); });
  RuntimeGil gil;
  callbacks::require(gil);
  if (outcome && outcome->get() == Py_None) co_return std::nullopt;
  std::string text;
  if (outcome && from_py(outcome->get(), text)) co_return text;
  Ref exception = outcome ? fetch_exception() : std::move(outcome.error().exception).into_ref();
  co_return std::unexpected(py_err_to_environment_error(kRenderContext, exception.get()));
}

template <class Fallback>
env::EnvironmentTask<env::EnvironmentLifecycleSnapshot> PythonEnvironmentProvider::lifecycle(const char* method,
                                                                                           Fallback fallback) {
  auto found = has_method(method, method);
  if (!found) co_return base::forward_error(std::move(found));
  if (!*found) co_return co_await fallback();
  co_return co_await call_json<env::EnvironmentLifecycleSnapshot>(method, [] { return Ref::check(PyTuple_New(0)); });
}

env::EnvironmentTask<env::EnvironmentLifecycleSnapshot> PythonEnvironmentProvider::inspect_lifecycle() {
  return lifecycle("inspect_lifecycle", [this] { return EnvironmentProvider::inspect_lifecycle(); });
}

env::EnvironmentTask<env::EnvironmentLifecycleSnapshot> PythonEnvironmentProvider::prepare() {
  // Without `prepare`, this adapter's own inspection, which asks the Python `inspect_lifecycle`.
  return lifecycle("prepare", [this] { return inspect_lifecycle(); });
}

env::EnvironmentTask<env::EnvironmentLifecycleSnapshot> PythonEnvironmentProvider::stop() {
  return lifecycle("stop", [this] { return EnvironmentProvider::stop(); });
}

env::EnvironmentTask<env::EnvironmentLifecycleSnapshot> PythonEnvironmentProvider::cleanup_idle() {
  return lifecycle("cleanup_idle", [this] { return EnvironmentProvider::cleanup_idle(); });
}

env::EnvironmentTask<env::EnvironmentState> PythonEnvironmentProvider::export_state() {
  return call_json<env::EnvironmentState>("export_state", [] { return Ref::check(PyTuple_New(0)); });
}

}  // namespace quorvantis::python
