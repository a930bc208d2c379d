#pragma once
// An execution environment written in Python: each operation calls the provider object's method of
// the same name with positional arguments, on the loop captured at construction for a coroutine,
// and reads what it returned into the interface's result. The operations without a Python method
// keep the interface's defaults, which work through this adapter's own `list`, `stat` and
// `read_text`. It offers no background processes.

#include <string>
#include <string_view>

#include "quorvantis/environment/provider.hpp"
#include "quorvantis/python/object_adapter.hpp"

namespace quorvantis::python {

// The environment error of a Python exception: the kind the exception's display text suggests
// ("not found", "permission", ...), else ProviderFailed "{name} failed: {text}". Lock held.
environment::EnvironmentError py_err_to_environment_error(std::string_view name, PyObject* exception);

// Content given as a sequence of integers 0-255 (bytes, bytearray, a list), else as a str (its UTF-8
// bytes); ValueError "content must be bytes or string" otherwise. Lock held; false with it set.
bool extract_bytes(PyObject* value, std::string& out);

class PythonEnvironmentProvider final : public environment::EnvironmentProvider {
 public:
  // The lock must be held for `module`.
  PythonEnvironmentProvider(std::string id, ModuleRef module, GilSafeRef provider, GilSafeRef event_loop)
      : id_(std::move(id)), target_(std::move(module), std::move(provider), std::move(event_loop)) {}

  // The collector's view of the provider object and loop (see `adapter::PythonObject`).
  int traverse(visitproc visit, void* arg) const { return target_.traverse(visit, arg); }
  void clear() { target_.clear(); }

  std::string id() const override { return id_; }
  environment::EnvironmentTask<std::string> read_text(std::string path) override;
  environment::EnvironmentTask<std::string> read_bytes(std::string path, std::uint64_t offset,
                                                       std::optional<std::uint64_t> length) override;
  environment::EnvironmentTask<void> write_text(std::string path, std::string content) override;
  environment::EnvironmentTask<void> create_dir(std::string path, bool parents) override;
  environment::EnvironmentTask<void> delete_path(std::string path, bool recursive) override;
  environment::EnvironmentTask<void> move_path(std::string src, std::string dst, bool overwrite) override;
  environment::EnvironmentTask<void> copy_path(std::string src, std::string dst, bool overwrite) override;
  environment::EnvironmentTask<std::string> write_scratch_file(std::string filename, std::string content) override;
  environment::EnvironmentTask<environment::FileStat> stat(std::string path) override;
  environment::EnvironmentTask<std::vector<std::string>> list(std::string path) override;
  environment::EnvironmentTask<environment::ShellOutput> run_shell(environment::ShellCommand command) override;
  environment::EnvironmentTask<std::optional<std::string>> render_environment_context() override;
  environment::EnvironmentTask<environment::EnvironmentLifecycleSnapshot> inspect_lifecycle() override;
  environment::EnvironmentTask<environment::EnvironmentLifecycleSnapshot> prepare() override;
  environment::EnvironmentTask<environment::EnvironmentLifecycleSnapshot> stop() override;
  environment::EnvironmentTask<environment::EnvironmentLifecycleSnapshot> cleanup_idle() override;
  environment::EnvironmentTask<environment::EnvironmentState> export_state() override;

 private:
  // Whether the provider object has the method, as `hasattr` tells; its exception is named `name`.
  environment::EnvironmentResult<bool> has_method(const char* method, std::string_view name) const;
  // The Python lifecycle method when the object has it, else `fallback()`.
  template <class Fallback>
  environment::EnvironmentTask<environment::EnvironmentLifecycleSnapshot> lifecycle(const char* method,
                                                                                    Fallback fallback);

  // Runs of the call bridge with this adapter's error mapping.
  environment::EnvironmentTask<void> call_unit(const char* method, callbacks::ArgumentsBuilder arguments) const;
  template <class T>
  environment::EnvironmentTask<T> call_json(const char* method, callbacks::ArgumentsBuilder arguments) const;

  std::string id_;
  adapter::PythonObject target_;
};

}  // namespace quorvantis::python
