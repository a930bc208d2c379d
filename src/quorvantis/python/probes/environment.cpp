// Probes that run one operation of an environment provider: the adapter over a Python object, or
// an in-memory provider holding a dict of files (the native baseline of the benches).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/environment/composite_provider.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/virtual_provider.hpp"
#include "quorvantis/python/environment/environment_provider.hpp"
#include "quorvantis/python/environment/python_provider.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/probes/probes_testing.hpp"
#include "quorvantis/python/probes/operation_testing.hpp"

namespace quorvantis::python::testing {
namespace {

namespace env = quorvantis::environment;
using JsonTask = env::EnvironmentTask<base::Json>;

std::string_view environment_kind_name(env::EnvironmentError::Kind kind) {
  switch (kind) {
    case env::EnvironmentError::Kind::access_denied:
      return "access_denied";
    case env::EnvironmentError::Kind::not_found:
      return "not_found";
    case env::EnvironmentError::Kind::invalid_request:
      return "invalid_request";
    case env::EnvironmentError::Kind::unsupported:
      return "unsupported";
    case env::EnvironmentError::Kind::provider_failed:
      return "provider_failed";
  }
  return "provider_failed";
}

base::Json bytes_json(const std::string& bytes) {
  base::Json out = base::Json::array();
  for (char c : bytes) out.push_back(static_cast<unsigned char>(c));
  return out;
}

// The operation's result as JSON; the operation is passed in unstarted.
template <class T>
JsonTask result_json(env::EnvironmentTask<T> operation) {
  auto result = co_await std::move(operation);
  if (!result) co_return base::forward_error(std::move(result));
  if constexpr (std::is_void_v<T>) {
    co_return base::Json(nullptr);
  } else if constexpr (std::same_as<T, std::optional<std::string>>) {
    co_return *result ? base::Json(**result) : base::Json(nullptr);
  } else {
    co_return base::to_json(*result);
  }
}

JsonTask read_bytes_json(env::EnvironmentTask<std::string> operation) {
  auto result = co_await std::move(operation);
  if (!result) co_return base::forward_error(std::move(result));
  co_return bytes_json(*result);
}

JsonTask ready_json(base::Json value) { co_return value; }

base::Json review_context_json(const env::ShellReviewEnvironmentContext& context) {
  base::Json out = {{"allowed_paths", context.allowed_paths}};
  if (context.default_cwd) out["default_cwd"] = *context.default_cwd;
  if (context.shell_platform) out["shell_platform"] = *context.shell_platform;
  if (context.shell_executable) out["shell_executable"] = *context.shell_executable;
  return out;
}

// Builds the interface operation named `operation` from JSON arguments; unknown names and
// arguments of the wrong type throw here, at the probe's call.
JsonTask start_operation(const std::shared_ptr<env::EnvironmentProvider>& provider, const std::string& operation,
                         const base::Json& args) {
  auto text = [&](const char* key) { return args.at(key).get<std::string>(); };
  auto flag = [&](const char* key) { return args.value(key, false); };
  auto number = [&](const char* key) { return args.value(key, std::uint64_t{0}); };
  env::EnvironmentProvider& p = *provider;
  if (operation == "id") return ready_json(p.id());
  if (operation == "read_text") return result_json(p.read_text(text("path")));
  if (operation == "read_bytes") {
    std::optional<std::uint64_t> length;
    if (args.contains("length") && !args["length"].is_null()) length = args["length"].get<std::uint64_t>();
    return read_bytes_json(p.read_bytes(text("path"), number("offset"), length));
  }
  if (operation == "write_text") return result_json(p.write_text(text("path"), text("content")));
  if (operation == "create_dir") return result_json(p.create_dir(text("path"), flag("parents")));
  if (operation == "delete_path") return result_json(p.delete_path(text("path"), flag("recursive")));
  if (operation == "move_path") return result_json(p.move_path(text("src"), text("dst"), flag("overwrite")));
  if (operation == "copy_path") return result_json(p.copy_path(text("src"), text("dst"), flag("overwrite")));
  if (operation == "write_scratch_file") return result_json(p.write_scratch_file(text("filename"), text("content")));
  if (operation == "stat") return result_json(p.stat(text("path")));
  if (operation == "list") return result_json(p.list(text("path")));
  if (operation == "list_with_options") {
    env::FileListOptions options;
    options.ignore_patterns = args.value("ignore_patterns", std::vector<std::string>{});
    options.max_entries = number("max_entries");
    return result_json(p.list_with_options(text("path"), std::move(options)));
  }
  if (operation == "path_match_candidates") return ready_json(p.path_match_candidates(text("path")));
  if (operation == "glob") {
    env::FileGlobOptions options;
    options.max_results = number("max_results");
    return result_json(p.glob(text("path"), text("pattern"), options));
  }
  if (operation == "grep") {
    env::FileGrepOptions options;
    if (args.contains("include")) options.include = text("include");
    options.max_results = number("max_results");
    return result_json(p.grep(text("path"), text("pattern"), std::move(options)));
  }
  if (operation == "run_shell") {
    env::ShellCommand command;
    command.command = text("command");
    if (args.contains("timeout_seconds")) command.timeout_seconds = number("timeout_seconds");
    if (args.contains("cwd")) command.cwd = text("cwd");
    command.environment = args.value("environment", std::map<std::string, std::string>{});
    return result_json(p.run_shell(std::move(command)));
  }
  if (operation == "run_program") {
    env::ProgramCommand command;
    command.program = text("program");
    return result_json(p.run_program(std::move(command)));
  }
  if (operation == "process_shell_provider") return ready_json(p.process_shell_provider(provider) != nullptr);
  if (operation == "shell_review_context") return ready_json(review_context_json(p.shell_review_context()));
  if (operation == "render_environment_context") return result_json(p.render_environment_context());
  if (operation == "inspect_lifecycle") return result_json(p.inspect_lifecycle());
  if (operation == "prepare") return result_json(p.prepare());
  if (operation == "stop") return result_json(p.stop());
  if (operation == "cleanup_idle") return result_json(p.cleanup_idle());
  if (operation == "export_state") return result_json(p.export_state());
  throw std::invalid_argument("unknown environment operation: " + operation);
}

base::Json environment_error_json(const env::EnvironmentError& error) {
  return {{"kind", environment_kind_name(error.kind())}, {"message", error.message()}};
}

std::optional<base::Json> arguments_json(ModuleState& state, const Ref& object) {
  if (object.get() == Py_None) return base::Json::object();
  return conversion::py_to_json(state, object.get());
}

Ref spawn_operation(Call call, std::shared_ptr<env::EnvironmentProvider> provider, const std::string& operation,
                    const base::Json& args, std::optional<std::uint64_t> abandon_after_ms, bool unstarted) {
  JsonTask task = start_operation(provider, operation, args);
  if (unstarted) {
    return Ref::steal(bridge::spawn_py_future(call.state, drop_probe_operation(std::move(provider), std::move(task)),
                                               json_result_to_py));
  }
  return Ref::steal(bridge::spawn_py_future(
      call.state, run_probe_operation(std::move(provider), std::move(task), abandon_after_ms, environment_error_json),
      json_result_to_py));
}

constexpr auto kPythonEnvironmentCall =
    signature("python_environment_call", arg<Ref>("provider"), arg<Ref>("event_loop"), arg<std::string>("operation"),
              arg<Ref>("arguments", none), arg<std::string>("id", "python"),
              arg<std::optional<std::uint64_t>>("abandon_after_ms", none), arg<bool>("unstarted", false));

Ref python_environment_call(Call call, Ref provider_object, Ref event_loop, std::string operation, Ref arguments,
                            std::string id, std::optional<std::uint64_t> abandon_after_ms, bool unstarted) {
  auto args = arguments_json(call.state, arguments);
  if (!args) return nullptr;
  auto provider = std::make_shared<PythonEnvironmentProvider>(std::move(id), ModuleRef(call.state),
                                                              GilSafeRef(std::move(provider_object)),
                                                              GilSafeRef(std::move(event_loop)));
  return spawn_operation(call, std::move(provider), operation, *args, abandon_after_ms, unstarted);
}

constexpr auto kVirtualEnvironmentCall = signature("virtual_environment_call", arg<Ref>("files"),
                                                   arg<std::string>("operation"), arg<Ref>("arguments", none));

Ref virtual_environment_call(Call call, Ref files_object, std::string operation, Ref arguments) {
  auto args = arguments_json(call.state, arguments);
  auto files = args ? conversion::py_to_json(call.state, files_object.get()) : std::nullopt;
  if (!files) return nullptr;
  auto provider = env::VirtualEnvironmentProvider::create();
  for (const auto& [path, content] : files->items()) {
    provider = std::move(provider).with_file(path, content.get<std::string>());
  }
  return spawn_operation(call, std::make_shared<env::VirtualEnvironmentProvider>(std::move(provider)), operation,
                         *args, std::nullopt, false);
}

constexpr auto kNativeEnvironmentCall = signature("native_environment_call", arg<Ref>("environment"),
                                                  arg<std::string>("operation"), arg<Ref>("arguments", none));

Ref native_environment_call(Call call, Ref environment, std::string operation, Ref arguments) {
  std::shared_ptr<env::EnvironmentProvider> provider;
  if (!extract_environment_provider(call.state, environment.get(), provider)) return nullptr;
  auto args = arguments_json(call.state, arguments);
  if (!args) return nullptr;
  return spawn_operation(call, std::move(provider), operation, *args, std::nullopt, false);
}

base::Json path_texts(const std::vector<std::filesystem::path>& paths) {
  base::Json out = base::Json::array();
  for (const auto& path : paths) out.push_back(path.string());
  return out;
}

constexpr auto kEnvironmentFacts = signature("environment_facts", arg<Ref>("environment"));

// What a factory configured, read on the native provider: the policy and roots of a local
// provider, the mounts of a composite one.
Ref environment_facts(Call call, Ref environment) {
  std::shared_ptr<env::EnvironmentProvider> provider;
  if (!extract_environment_provider(call.state, environment.get(), provider)) return nullptr;
  base::Json facts = {{"id", provider->id()}};
  if (auto* local = dynamic_cast<env::LocalEnvironmentProvider*>(provider.get())) {
    facts["allow_read"] = local->policy.file.allow_read;
    facts["allow_write"] = local->policy.file.allow_write;
    facts["policy_paths"] = local->policy.file.allowed_paths;
    facts["allow_shell"] = local->policy.shell.allow_shell;
    facts["allowed_programs"] = local->policy.shell.allowed_programs;
    facts["root"] = local->root.string();
    facts["scratch_dir"] = local->canonical_scratch_path().string();
    facts["effective_allowed_paths"] = path_texts(local->effective_allowed_paths);
    facts["context_file_tree_roots"] =
        local->context_file_tree_roots ? path_texts(*local->context_file_tree_roots) : base::Json(nullptr);
    facts["scratch_namespace"] = local->scratch_namespace ? base::Json(*local->scratch_namespace) : base::Json(nullptr);
  }
  if (auto* composite = dynamic_cast<env::CompositeEnvironmentProvider*>(provider.get())) {
    base::Json mounts = base::Json::array();
    for (const auto& mount : composite->mounts()) {
      mounts.push_back({{"id", mount.id},
                        {"provider_id", mount.provider->id()},
                        {"read_only", mount.mode == env::EnvironmentMountMode::read_only},
                        {"default", mount.is_default},
                        {"default_for_shell", mount.default_for_shell}});
    }
    facts["mounts"] = std::move(mounts);
  }
  return conversion::json_to_py(facts);
}

}  // namespace

std::vector<FunctionDef> environment_functions() {
  return {
      function<kPythonEnvironmentCall, python_environment_call>(
          "Run one environment operation on a provider implemented by a Python object; resolves to {'ok': result} "
          "or {'error': {'kind', 'message'}}."),
      function<kNativeEnvironmentCall, native_environment_call>(
          "Run one environment operation on the provider of an EnvironmentProvider instance; resolves like "
          "python_environment_call."),
      function<kEnvironmentFacts, environment_facts>(
          "What a factory configured on an EnvironmentProvider instance's native provider."),
      function<kVirtualEnvironmentCall, virtual_environment_call>(
          "Run one environment operation on an in-memory provider holding the given files."),
  };
}

}  // namespace quorvantis::python::testing
