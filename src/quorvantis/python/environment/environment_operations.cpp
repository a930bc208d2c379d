#include "quorvantis/python/environment/environment_operations.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/environment/environment_arguments.hpp"
#include "quorvantis/python/environment/environment_provider.hpp"
#include "quorvantis/python/environment/python_provider.hpp"
#include "quorvantis/python/bridge.hpp"

namespace quorvantis::python {

namespace env = quorvantis::environment;

PyFutureError environment_error_to_py(const env::EnvironmentError& error) {
  if (error.kind() == env::EnvironmentError::Kind::unsupported) return PyFutureError::coded(error.display(), "unsupported");
  return PyFutureError(PyFutureError::Kind::state, error.display());
}

namespace {

template <class T>
using OperationValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Awaits the operation `start()` begins; `start` owns the provider handle and the arguments, and
// lives in this frame until the operation ends.
template <class T, class Start>
boost::asio::awaitable<std::expected<OperationValue<T>, PyFutureError>> run_environment_operation(Start start) {
  auto result = co_await start();
  if (!result) co_return std::unexpected(environment_error_to_py(result.error()));
  if constexpr (std::is_void_v<T>) {
    co_return std::monostate{};
  } else {
    co_return std::move(*result);
  }
}

// Text and bytes become str and bytes directly; lists and records their JSON form.
template <class T>
Ref operation_value_to_py(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::same_as<V, std::monostate>) {
    return Ref::borrow(Py_None);
  } else if constexpr (std::same_as<V, std::string>) {
    return new_str(value);
  } else if constexpr (std::same_as<V, std::optional<std::string>>) {
    return value ? new_str(*value) : Ref::borrow(Py_None);
  } else {
    return conversion::serialize_to_py(value);
  }
}

Ref bytes_to_py(std::string&& bytes) {
  return Ref::check(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// Starts `start()` (an environment task) and returns the future of its value.
template <class Start, class Convert>
Ref spawn_environment_operation(Call call, Start start, Convert convert) {
  using T = typename std::invoke_result_t<Start&>::value_type::value_type;
  return Ref::steal(bridge::spawn_py_future(call.state, run_environment_operation<T>(std::move(start)),
                                             std::move(convert)));
}

template <class Start>
Ref spawn_environment_operation(Call call, Start start) {
  return spawn_environment_operation(call, std::move(start), [](auto&& value) {
    return operation_value_to_py(std::forward<decltype(value)>(value));
  });
}

std::shared_ptr<env::EnvironmentProvider> provider_of(Call call) {
  return Boxed<PyEnvironmentProvider>::of(call.self).provider;
}

// The provider's background processes; ValueError when it has none.
std::shared_ptr<env::ProcessShellProvider> process_shell_provider(Call call) {
  auto provider = provider_of(call);
  auto processes = provider->process_shell_provider(provider);
  if (!processes) raise(PyExc_ValueError, "environment does not support background processes");
  return processes;
}

// The `environment` argument of shell commands: None is empty.
std::optional<StringMap> shell_environment(Call call, const Ref& environment) {
  if (environment.get() == Py_None) return StringMap{};
  return parse_json(call.state, environment.get(), "environment");
}

std::optional<env::ShellCommand> shell_command(Call call, std::string command, std::optional<std::uint64_t> timeout_seconds,
                                               std::optional<std::string> cwd, const Ref& environment) {
  auto variables = shell_environment(call, environment);
  if (!variables) return std::nullopt;
  return env::ShellCommand{.command = std::move(command),
                           .timeout_seconds = timeout_seconds,
                           .cwd = std::move(cwd),
                           .environment = std::move(*variables)};
}

constexpr auto kOpReadText = signature("read_text", arg<std::string>("path")).noting_failures();
Ref op_read_text(Call call, std::string path) {
  return spawn_environment_operation(call, [p = provider_of(call), path = std::move(path)]() mutable {
    return p->read_text(std::move(path));
  });
}

constexpr auto kOpReadBytes = signature("read_bytes", arg<std::string>("path"), arg<std::uint64_t>("offset"),
                                      arg<std::optional<std::uint64_t>>("length"))
                                .noting_failures();
Ref op_read_bytes(Call call, std::string path, std::uint64_t offset, std::optional<std::uint64_t> length) {
  return spawn_environment_operation(
      call, [p = provider_of(call), path = std::move(path), offset, length]() mutable {
        return p->read_bytes(std::move(path), offset, length);
      },
      bytes_to_py);
}

constexpr auto kOpWriteText =
    signature("write_text", arg<std::string>("path"), arg<std::string>("content")).noting_failures();
Ref op_write_text(Call call, std::string path, std::string content) {
  return spawn_environment_operation(call, [p = provider_of(call), path = std::move(path),
                                            content = std::move(content)]() mutable {
    return p->write_text(std::move(path), std::move(content));
  });
}

constexpr auto kOpWriteScratchFile =
    signature("write_scratch_file", arg<std::string>("filename"), arg<Ref>("content")).noting_failures();
Ref op_write_scratch_file(Call call, std::string filename, Ref content) {
  std::string bytes;
  if (!extract_bytes(content.get(), bytes)) return nullptr;
  return spawn_environment_operation(call, [p = provider_of(call), filename = std::move(filename),
                                            bytes = std::move(bytes)]() mutable {
    return p->write_scratch_file(std::move(filename), std::move(bytes));
  });
}

constexpr auto kOpCreateDir = signature("create_dir", arg<std::string>("path"), arg<bool>("parents")).noting_failures();
Ref op_create_dir(Call call, std::string path, bool parents) {
  return spawn_environment_operation(call, [p = provider_of(call), path = std::move(path), parents]() mutable {
    return p->create_dir(std::move(path), parents);
  });
}

constexpr auto kOpDeletePath =
    signature("delete_path", arg<std::string>("path"), arg<bool>("recursive")).noting_failures();
Ref op_delete_path(Call call, std::string path, bool recursive) {
  return spawn_environment_operation(call, [p = provider_of(call), path = std::move(path), recursive]() mutable {
    return p->delete_path(std::move(path), recursive);
  });
}

constexpr auto kOpMovePath =
    signature("move_path", arg<std::string>("src"), arg<std::string>("dst"), arg<bool>("overwrite")).noting_failures();
Ref op_move_path(Call call, std::string src, std::string dst, bool overwrite) {
  return spawn_environment_operation(call, [p = provider_of(call), src = std::move(src), dst = std::move(dst),
                                            overwrite]() mutable {
    return p->move_path(std::move(src), std::move(dst), overwrite);
  });
}

constexpr auto kOpCopyPath =
    signature("copy_path", arg<std::string>("src"), arg<std::string>("dst"), arg<bool>("overwrite")).noting_failures();
Ref op_copy_path(Call call, std::string src, std::string dst, bool overwrite) {
  return spawn_environment_operation(call, [p = provider_of(call), src = std::move(src), dst = std::move(dst),
                                            overwrite]() mutable {
    return p->copy_path(std::move(src), std::move(dst), overwrite);
  });
}

constexpr auto kOpList = signature("list", arg<std::string>("path")).noting_failures();
Ref op_list(Call call, std::string path) {
  return spawn_environment_operation(call, [p = provider_of(call), path = std::move(path)]() mutable {
    return p->list(std::move(path));
  });
}

constexpr auto kOpListWithOptions =
    signature("list_with_options", arg<std::string>("path"), arg<std::uint64_t>("max_entries", 0),
              arg<std::optional<std::vector<std::string>>>("ignore_patterns", none))
        .noting_failures();
Ref op_list_with_options(Call call, std::string path, std::uint64_t max_entries,
                      std::optional<std::vector<std::string>> ignore_patterns) {
  env::FileListOptions options{.ignore_patterns = ignore_patterns.value_or(std::vector<std::string>{}),
                               .max_entries = max_entries};
  return spawn_environment_operation(call, [p = provider_of(call), path = std::move(path),
                                            options = std::move(options)]() mutable {
    return p->list_with_options(std::move(path), std::move(options));
  });
}

constexpr auto kOpStat = signature("stat", arg<std::string>("path")).noting_failures();
Ref op_stat(Call call, std::string path) {
  return spawn_environment_operation(call, [p = provider_of(call), path = std::move(path)]() mutable {
    return p->stat(std::move(path));
  });
}

constexpr auto kOpGlob = signature("glob", arg<std::string>("path"), arg<std::string>("pattern"),
                                 arg<bool>("include_hidden", false), arg<bool>("include_ignored", false),
                                 arg<std::uint64_t>("max_results", 500))
                           .noting_failures();
Ref op_glob(Call call, std::string path, std::string pattern, bool include_hidden, bool include_ignored,
         std::uint64_t max_results) {
  env::FileGlobOptions options{
      .max_results = max_results, .include_hidden = include_hidden, .include_ignored = include_ignored};
  return spawn_environment_operation(call, [p = provider_of(call), path = std::move(path), pattern = std::move(pattern),
                                            options]() mutable {
    return p->glob(std::move(path), std::move(pattern), options);
  });
}

constexpr auto kOpGrep =
    signature("grep", arg<std::string>("path"), arg<std::string>("pattern"),
              arg<std::optional<std::string>>("include", none), arg<std::uint64_t>("context_lines", 0),
              arg<std::uint64_t>("max_results", 100), arg<std::uint64_t>("max_matches_per_file", 20),
              arg<std::uint64_t>("max_files", 50), arg<bool>("include_hidden", false),
              arg<bool>("include_ignored", false))
        .noting_failures();
Ref op_grep(Call call, std::string path, std::string pattern, std::optional<std::string> include,
         std::uint64_t context_lines, std::uint64_t max_results, std::uint64_t max_matches_per_file,
         std::uint64_t max_files, bool include_hidden, bool include_ignored) {
  env::FileGrepOptions options{.include = std::move(include),
                               .context_lines = context_lines,
                               .max_results = max_results,
                               .max_matches_per_file = max_matches_per_file,
                               .max_files = max_files,
                               .include_hidden = include_hidden,
                               .include_ignored = include_ignored};
  return spawn_environment_operation(call, [p = provider_of(call), path = std::move(path), pattern = std::move(pattern),
                                            options = std::move(options)]() mutable {
    return p->grep(std::move(path), std::move(pattern), std::move(options));
  });
}

constexpr auto kOpRunShell =
    signature("run_shell", arg<std::string>("command"), arg<std::optional<std::uint64_t>>("timeout_seconds", none),
              arg<std::optional<std::string>>("cwd", none), arg<Ref>("environment", none))
        .noting_failures();
Ref op_run_shell(Call call, std::string command, std::optional<std::uint64_t> timeout_seconds,
              std::optional<std::string> cwd, Ref environment) {
  auto request = shell_command(call, std::move(command), timeout_seconds, std::move(cwd), environment);
  if (!request) return nullptr;
  return spawn_environment_operation(call, [p = provider_of(call), request = std::move(*request)]() mutable {
    return p->run_shell(std::move(request));
  });
}

constexpr auto kOpExportState = signature("export_state").noting_failures();
Ref op_export_state(Call call) {
  return spawn_environment_operation(call, [p = provider_of(call)] { return p->export_state(); });
}

constexpr auto kOpRenderContext = signature("render_context").noting_failures();
Ref op_render_context(Call call) {
  return spawn_environment_operation(call, [p = provider_of(call)] { return p->render_environment_context(); });
}

constexpr auto kOpInspectLifecycle = signature("inspect_lifecycle").noting_failures();
Ref op_inspect_lifecycle(Call call) {
  return spawn_environment_operation(call, [p = provider_of(call)] { return p->inspect_lifecycle(); });
}

constexpr auto kOpPrepare = signature("prepare").noting_failures();
Ref op_prepare(Call call) {
  return spawn_environment_operation(call, [p = provider_of(call)] { return p->prepare(); });
}

constexpr auto kOpStop = signature("stop").noting_failures();
Ref op_stop(Call call) {
  return spawn_environment_operation(call, [p = provider_of(call)] { return p->stop(); });
}

constexpr auto kOpCleanupIdle = signature("cleanup_idle").noting_failures();
Ref op_cleanup_idle(Call call) {
  return spawn_environment_operation(call, [p = provider_of(call)] { return p->cleanup_idle(); });
}

constexpr auto kOpStartProcess =
    signature("start_process", arg<std::string>("command"), arg<std::optional<std::uint64_t>>("timeout_seconds", none),
              arg<std::optional<std::string>>("cwd", none), arg<Ref>("environment", none))
        .noting_failures();
Ref op_start_process(Call call, std::string command, std::optional<std::uint64_t> timeout_seconds,
                  std::optional<std::string> cwd, Ref environment) {
  auto processes = process_shell_provider(call);
  if (!processes) return nullptr;
  auto request = shell_command(call, std::move(command), timeout_seconds, std::move(cwd), environment);
  if (!request) return nullptr;
  return spawn_environment_operation(call, [p = std::move(processes), request = std::move(*request)]() mutable {
    return p->start_process(std::move(request));
  });
}

constexpr auto kOpWaitProcess = signature("wait_process", arg<std::string>("process_id"),
                                        arg<std::uint64_t>("timeout_seconds", 0))
                                  .noting_failures();
Ref op_wait_process(Call call, std::string process_id, std::uint64_t timeout_seconds) {
  auto processes = process_shell_provider(call);
  if (!processes) return nullptr;
  return spawn_environment_operation(call, [p = std::move(processes), id = std::move(process_id),
                                            timeout_seconds]() mutable {
    return p->wait_process(std::move(id), timeout_seconds);
  });
}

constexpr auto kOpListProcesses = signature("list_processes").noting_failures();
Ref op_list_processes(Call call) {
  auto processes = process_shell_provider(call);
  if (!processes) return nullptr;
  return spawn_environment_operation(call, [p = std::move(processes)] { return p->list_processes(); });
}

constexpr auto kOpInputProcess = signature("input_process", arg<std::string>("process_id"), arg<std::string>("text"),
                                         arg<bool>("close_stdin", false))
                                   .noting_failures();
Ref op_input_process(Call call, std::string process_id, std::string text, bool close_stdin) {
  auto processes = process_shell_provider(call);
  if (!processes) return nullptr;
  return spawn_environment_operation(call, [p = std::move(processes), id = std::move(process_id),
                                            text = std::move(text), close_stdin]() mutable {
    return p->input_process(std::move(id), std::move(text), close_stdin);
  });
}

constexpr auto kOpSignalProcess =
    signature("signal_process", arg<std::string>("process_id"), arg<std::int32_t>("signal")).noting_failures();
Ref op_signal_process(Call call, std::string process_id, std::int32_t signal) {
  auto processes = process_shell_provider(call);
  if (!processes) return nullptr;
  return spawn_environment_operation(call, [p = std::move(processes), id = std::move(process_id), signal]() mutable {
    return p->signal_process(std::move(id), signal);
  });
}

constexpr auto kOpKillProcess = signature("kill_process", arg<std::string>("process_id")).noting_failures();
Ref op_kill_process(Call call, std::string process_id) {
  auto processes = process_shell_provider(call);
  if (!processes) return nullptr;
  return spawn_environment_operation(call, [p = std::move(processes), id = std::move(process_id)]() mutable {
    return p->kill_process(std::move(id));
  });
}

}  // namespace

TypeBuilder& add_environment_operations(TypeBuilder& builder) {
  return builder.method<kOpReadText, op_read_text>("Read a text file.")
      .method<kOpReadBytes, op_read_bytes>("Read bytes of a file from an offset, up to a length.")
      .method<kOpWriteText, op_write_text>("Write a text file.")
      .method<kOpWriteScratchFile, op_write_scratch_file>("Write a scratch file and return its path.")
      .method<kOpCreateDir, op_create_dir>("Create a directory.")
      .method<kOpDeletePath, op_delete_path>("Delete a file or directory.")
      .method<kOpMovePath, op_move_path>("Move a file or directory.")
      .method<kOpCopyPath, op_copy_path>("Copy a file or directory.")
      .method<kOpList, op_list>("List a directory's entries.")
      .method<kOpListWithOptions, op_list_with_options>("List a directory with ignore patterns and a limit.")
      .method<kOpStat, op_stat>("Describe a path.")
      .method<kOpGlob, op_glob>("Find the files matching a glob pattern.")
      .method<kOpGrep, op_grep>("Search the files for lines matching a pattern.")
      .method<kOpRunShell, op_run_shell>("Run a shell command to its end.")
      .method<kOpExportState, op_export_state>("Export the environment's state.")
      .method<kOpRenderContext, op_render_context>("Render the environment-context text, or None.")
      .method<kOpInspectLifecycle, op_inspect_lifecycle>("Inspect the environment's lifecycle.")
      .method<kOpPrepare, op_prepare>("Prepare the environment.")
      .method<kOpStop, op_stop>("Stop the environment.")
      .method<kOpCleanupIdle, op_cleanup_idle>("Clean up the environment's idle resources.")
      .method<kOpStartProcess, op_start_process>("Start a shell command in the background.")
      .method<kOpWaitProcess, op_wait_process>("Wait up to a number of seconds for a background process.")
      .method<kOpListProcesses, op_list_processes>("List the background processes.")
      .method<kOpInputProcess, op_input_process>("Send text to a background process's input.")
      .method<kOpSignalProcess, op_signal_process>("Send a signal to a background process.")
      .method<kOpKillProcess, op_kill_process>("Kill a background process.");
}

}  // namespace quorvantis::python
