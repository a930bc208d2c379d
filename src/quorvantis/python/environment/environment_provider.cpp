#include "quorvantis/python/environment/environment_provider.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/envd/environment_provider.hpp"
#include "quorvantis/envd/local_envd.hpp"
#include "quorvantis/environment/composite_provider.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/virtual_provider.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/environment/environment_arguments.hpp"
#include "quorvantis/python/environment/environment_operations.hpp"
#include "quorvantis/python/environment/python_provider.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {

namespace env = quorvantis::environment;

namespace {

using BoxedEnvironmentProvider = Boxed<PyEnvironmentProvider>;
using ProviderPtr = std::shared_ptr<env::EnvironmentProvider>;

constexpr const char* kNotAnEnvironment = "environment must be an EnvironmentProvider";

Ref environment_provider_id(Call call) { return new_str(BoxedEnvironmentProvider::of(call.self).provider->id()); }

template <class Provider>
Ref wrap_new_provider(Call call, Provider provider) {
  return wrap_environment_provider(call.state, std::make_shared<Provider>(std::move(provider)));
}

std::vector<std::filesystem::path> to_host_paths(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

constexpr auto kLocal =
    signature("local", arg<std::string>("root"), arg<std::optional<std::string>>("id", none),
              arg<std::optional<std::vector<std::string>>>("allowed_paths", none),
              arg<std::optional<std::vector<std::string>>>("context_file_tree_roots", none),
              arg<bool>("writable", false), arg<bool>("allow_shell", false),
              arg<std::optional<std::vector<std::string>>>("allowed_programs", none),
              arg<std::optional<std::string>>("scratch_namespace", none))
        .noting_failures()
        .returns("EnvironmentProvider");

Ref local_provider(Call call, std::string root, std::optional<std::string> id,
                   std::optional<std::vector<std::string>> allowed_paths,
                   std::optional<std::vector<std::string>> context_file_tree_roots, bool writable, bool allow_shell,
                   std::optional<std::vector<std::string>> allowed_programs,
                   std::optional<std::string> scratch_namespace) {
  if (!refuse_nul(root, "root") || !refuse_nul(allowed_paths, "allowed_paths") ||
      !refuse_nul(context_file_tree_roots, "context_file_tree_roots")) {
    return nullptr;
  }
  env::EnvironmentPolicy policy{
      .file = {.allowed_paths = {}, .allow_read = true, .allow_write = writable},
      // Programs only mean something with the shell on.
      .shell = {.allowed_programs = allow_shell ? allowed_programs.value_or(std::vector<std::string>{})
                                                : std::vector<std::string>{},
                .allow_shell = allow_shell}};
  auto created = env::LocalEnvironmentProvider::create(root);
  if (!created) return environment_error_to_py_value(created.error());
  auto provider = std::move(*created).with_policy(std::move(policy));
  if (id) provider = std::move(provider).with_id(std::move(*id));
  if (allowed_paths) provider.rebuild_allowed_paths_with_managed_roots(to_host_paths(*allowed_paths));
  if (context_file_tree_roots) {
    provider = std::move(provider).with_context_file_tree_roots(to_host_paths(*context_file_tree_roots));
  }
  if (scratch_namespace) {
    auto scoped = std::move(provider).with_scratch_namespace(*scratch_namespace);
    if (!scoped) return environment_error_to_py_value(scoped.error());
    return wrap_new_provider(call, std::move(*scoped));
  }
  return wrap_new_provider(call, std::move(provider));
}

constexpr auto kVirtualProvider =
    signature("virtual_provider", arg<std::string>("id", "virtual"), arg<Ref>("files", none),
              arg<Ref>("resources", none), arg<Ref>("shell_outputs", none),
              arg<std::optional<std::string>>("scratch_namespace", none))
        .noting_failures()
        .returns("EnvironmentProvider");

std::optional<std::vector<env::ResourceRef>> parse_resources(ModuleState& state, PyObject* resources) {
  auto json = conversion::py_to_json(state, resources);
  if (!json) return std::nullopt;
  if (!json->is_array() && !json->is_object()) {
    raise(PyExc_ValueError, "resources must be a resource mapping or a list of resource mappings");
    return std::nullopt;
  }
  base::Json items = json->is_array() ? std::move(*json) : base::Json::array({std::move(*json)});
  std::vector<env::ResourceRef> out;
  for (base::Json& item : items) {
    auto resource = normalize_resource_ref_json(std::move(item));
    if (!resource) return std::nullopt;
    out.push_back(std::move(*resource));
  }
  return out;
}

Ref virtual_provider(Call call, std::string id, Ref files, Ref resources, Ref shell_outputs,
                     std::optional<std::string> scratch_namespace) {
  auto provider = env::VirtualEnvironmentProvider::create(std::move(id));
  if (scratch_namespace) {
    auto scoped = std::move(provider).with_scratch_namespace(*scratch_namespace);
    if (!scoped) return environment_error_to_py_value(scoped.error());
    provider = std::move(*scoped);
  }
  if (files.get() != Py_None) {
    auto parsed = parse_json(call.state, files.get(), "files");
    if (!parsed) return nullptr;
    for (auto& [path, content] : *parsed) provider = std::move(provider).with_file(path, std::move(content));
  }
  if (resources.get() != Py_None) {
    auto parsed = parse_resources(call.state, resources.get());
    if (!parsed) return nullptr;
    for (auto& resource : *parsed) provider = std::move(provider).with_resource(std::move(resource));
  }
  if (shell_outputs.get() != Py_None) {
    auto json = conversion::py_to_json(call.state, shell_outputs.get());
    if (!json) return nullptr;
    if (!json->is_object()) return raise(PyExc_ValueError, "shell_outputs must be a mapping");
    auto parsed = parse_shell_outputs(*json);
    if (!parsed) return nullptr;
    for (auto& [command, output] : *parsed) provider = std::move(provider).with_shell_output(command, std::move(output));
  }
  return wrap_new_provider(call, std::move(provider));
}

constexpr auto kComposite =
    signature("composite", arg<std::vector<std::string>>("mount_ids"), arg<Ref>("providers"),
              arg<std::optional<std::string>>("id", none), arg<std::optional<std::vector<std::string>>>("modes", none),
              arg<std::optional<std::vector<bool>>>("defaults", none),
              arg<std::optional<std::vector<bool>>>("default_for_shell", none))
        .noting_failures()
        .returns("EnvironmentProvider");

std::optional<env::EnvironmentMountMode> parse_mount_mode(std::string_view text) {
  if (text == "read_write" || text == "read-write" || text == "rw") return env::EnvironmentMountMode::read_write;
  if (text == "read_only" || text == "read-only" || text == "ro") return env::EnvironmentMountMode::read_only;
  raise(PyExc_ValueError, "unsupported mount mode: {}", text);
  return std::nullopt;
}

Ref composite_provider(Call call, std::vector<std::string> mount_ids, Ref providers_object, std::optional<std::string> id,
                       std::optional<std::vector<std::string>> modes, std::optional<std::vector<bool>> defaults,
                       std::optional<std::vector<bool>> default_for_shell) {
  auto providers = parse_provider_sequence(call.state, providers_object.get());
  if (!providers) return nullptr;
  const std::size_t count = mount_ids.size();
  if (providers->size() != count) return raise(PyExc_ValueError, "mount_ids and providers must have the same length");
  if (modes && modes->size() != count) return raise(PyExc_ValueError, "modes must have the same length as mount_ids");
  if (!optional_vec_with_len(defaults, count, "defaults") ||
      !optional_vec_with_len(default_for_shell, count, "default_for_shell")) {
    return nullptr;
  }
  std::vector<env::EnvironmentMount> mounts;
  mounts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto mode = modes ? parse_mount_mode((*modes)[i]) : env::EnvironmentMountMode::read_write;
    if (!mode) return nullptr;
    auto mount = env::EnvironmentMount::create(std::move(mount_ids[i]), std::move((*providers)[i]));
    if (!mount) return environment_error_to_py_value(mount.error());
    mount->mode = *mode;
    mount->is_default = defaults && (*defaults)[i];
    mount->default_for_shell = default_for_shell && (*default_for_shell)[i];
    mounts.push_back(std::move(*mount));
  }
  auto composite = id ? env::CompositeEnvironmentProvider::with_id(std::move(*id), std::move(mounts))
                      : env::CompositeEnvironmentProvider::create(std::move(mounts));
  if (!composite) return environment_error_to_py_value(composite.error());
  return wrap_new_provider(call, std::move(*composite));
}

std::string envd_environment_id(std::optional<std::string> environment_id) {
  return environment_id ? std::move(*environment_id) : std::string(envd::LocalEnvd::kDefaultEnvironmentId);
}

constexpr auto kEnvdHttp =
    signature("envd_http", arg<std::string>("endpoint"), arg<std::optional<std::string>>("environment_id", none),
              arg<std::optional<std::string>>("token", none), arg<std::optional<std::string>>("id", none))
        .noting_failures()
        .returns("EnvironmentProvider");

Ref envd_http(Call call, std::string endpoint, std::optional<std::string> environment_id,
              std::optional<std::string> token, std::optional<std::string> id) {
  auto client = envd::EnvdRpcClient::http_with_optional_token(endpoint, std::move(token));
  if (!client) return envd_client_error_to_py_value(client.error());
  return wrap_new_provider(call, envd::EnvdEnvironmentProvider::create(std::move(*client),
                                                              envd_environment_id(std::move(environment_id)),
                                                              std::move(id)));
}

constexpr auto kEnvdLocal =
    signature("envd_local", arg<Ref>("environment"), arg<std::optional<std::string>>("environment_id", none),
              arg<std::optional<std::string>>("id", none))
        .noting_failures()
        .returns("EnvironmentProvider");

Ref envd_local(Call call, Ref environment, std::optional<std::string> environment_id, std::optional<std::string> id) {
  ProviderPtr provider;
  if (!extract_environment_provider(call.state, environment.get(), provider)) return nullptr;
  if (!provider) return raise(PyExc_ValueError, "{}", kNotAnEnvironment);
  std::string chosen = envd_environment_id(std::move(environment_id));
  // A snapshot: later changes of the wrapped provider are not what this provider reports.
  auto review_context = provider->shell_review_context();
  auto service = std::make_shared<envd::LocalEnvd>(envd::LocalEnvd::create(std::move(provider)).with_environment_id(chosen));
  return wrap_new_provider(call, envd::EnvdEnvironmentProvider::create(std::move(service), std::move(chosen), std::move(id),
                                                              std::move(review_context)));
}

constexpr auto kEnvdStdio =
    signature("envd_stdio", arg<std::string>("program"), arg<std::optional<std::vector<std::string>>>("args", none),
              arg<std::optional<std::string>>("environment_id", none), arg<std::optional<std::string>>("id", none))
        .noting_failures()
        .returns("EnvironmentProvider");

Ref envd_stdio(Call call, std::string program, std::optional<std::vector<std::string>> args,
               std::optional<std::string> environment_id, std::optional<std::string> id) {
  if (!refuse_nul(program, "program") || !refuse_nul(args, "args")) return nullptr;
  // The child's pipes are served by the runtime the provider's operations run on.
  async::Runtime* shared = bridge::shared_runtime();
  if (!shared) return nullptr;
  auto client = envd::EnvdRpcClient::spawn_stdio(program, args.value_or(std::vector<std::string>{}), shared->executor());
  if (!client) return envd_client_error_to_py_value(client.error());
  return wrap_new_provider(call, envd::EnvdEnvironmentProvider::create(std::move(*client),
                                                              envd_environment_id(std::move(environment_id)),
                                                              std::move(id)));
}

constexpr auto kPythonProvider = signature("python_provider", arg<Ref>("provider"), arg<Ref>("event_loop"),
                                           arg<std::optional<std::string>>("id", none))
                                     .noting_failures()
                                     .returns("EnvironmentProvider");

Ref python_provider_factory(Call call, Ref provider, Ref event_loop, std::optional<std::string> id) {
  std::string chosen;
  if (id) {
    chosen = std::move(*id);
  } else {
    Ref attribute = Ref::check(PyObject_GetAttrString(provider.get(), "id"));
    if (!attribute || !from_py(attribute.get(), chosen)) return nullptr;
  }
  // Blank as Python's str.strip() sees it; the id itself is kept as given.
  Ref text = new_str(chosen);
  Ref stripped = text ? Ref::check(PyObject_CallMethod(text.get(), "strip", nullptr)) : nullptr;
  if (!stripped) return nullptr;
  if (PyUnicode_GetLength(stripped.get()) == 0) return raise(PyExc_ValueError, "environment provider id must not be empty");
  return wrap_environment_provider(
      call.state, std::make_shared<PythonEnvironmentProvider>(std::move(chosen), ModuleRef(call.state),
                                                              GilSafeRef(std::move(provider)),
                                                              GilSafeRef(std::move(event_loop))));
}

}  // namespace

int PyEnvironmentProvider::traverse(visitproc visit, void* arg) const {
  if (!provider || provider.use_count() != 1) return 0;
  auto* python = dynamic_cast<const PythonEnvironmentProvider*>(provider.get());
  return python ? python->traverse(visit, arg) : 0;
}

void PyEnvironmentProvider::clear() {
  if (!provider || provider.use_count() != 1) return;
  if (auto* python = dynamic_cast<PythonEnvironmentProvider*>(provider.get())) python->clear();
}

Ref wrap_environment_provider(ModuleState& state, std::shared_ptr<env::EnvironmentProvider> provider) {
  return BoxedEnvironmentProvider::create(state.type(ClassSlot::environment_provider),
                                          PyEnvironmentProvider{std::move(provider)});
}

bool extract_environment_provider(ModuleState& state, PyObject* value, std::shared_ptr<env::EnvironmentProvider>& out) {
  out.reset();
  if (!value || value == Py_None) return true;
  Ref native = native_instance(value, state.type(ClassSlot::environment_provider), kNotAnEnvironment);
  if (!native) return false;
  out = BoxedEnvironmentProvider::of(native.get()).provider;
  return true;
}

Ref create_environment_provider_class(PyObject* module) {
  TypeBuilder builder("quorvantis._native.EnvironmentProvider",
                      "A shared execution environment: files, searches and shell commands.");
  builder.holds<PyEnvironmentProvider>()
      .property<environment_provider_id>("id", "The provider's id.")
      .static_method<kLocal, local_provider>("An environment on this machine under a workspace root.")
      .static_method<kVirtualProvider, virtual_provider>("An in-memory environment.")
      .static_method<kComposite, composite_provider>("One environment made of mounted providers.")
      .static_method<kEnvdHttp, envd_http>("An environment served by a daemon over HTTP.")
      .static_method<kEnvdLocal, envd_local>("An environment served in process by a daemon over another provider.")
      .static_method<kEnvdStdio, envd_stdio>("An environment served by a daemon run as a child process.")
      .static_method<kPythonProvider, python_provider_factory>("An environment implemented by a Python object.");
  add_environment_operations(builder);
  return builder.build(module, ClassSlot::environment_provider);
}

}  // namespace quorvantis::python
