#include "quorvantis/python/skills/skill_classes.hpp"

#include <memory>
#include <string>
#include <vector>

#include "quorvantis/python/args.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/environment/environment_provider.hpp"
#include "quorvantis/python/future_error.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/tools/toolset.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {

namespace {

namespace asio = boost::asio;
using BoxedSkillPackage = Boxed<PySkillPackage>;
using BoxedSkillRegistry = Boxed<PySkillRegistry>;
template <class T>
using SkillOutcome = std::expected<T, PyFutureError>;

Ref wrap_skill_package(ModuleState& state, bundles::SkillPackage package) {
  return BoxedSkillPackage::create(state.type(ClassSlot::skill_package), PySkillPackage{std::move(package)});
}

Ref wrap_skill_registry(ModuleState& state, bundles::SkillRegistry registry) {
  return BoxedSkillRegistry::create(state.type(ClassSlot::skill_registry), PySkillRegistry{std::move(registry)});
}

PyFutureError skill_error_to_py(const bundles::SkillError& error) {
  return {PyFutureError::Kind::state, error.display()};
}

// The shared provider of a `_native.EnvironmentProvider`, or null with TypeError naming the argument.
std::shared_ptr<environment::EnvironmentProvider> skill_environment_of(ModuleState& state, PyObject* object) {
  if (!check_instance(object, state.type(ClassSlot::environment_provider))) {
    name_argument_error("environment");
    return nullptr;
  }
  return Boxed<PyEnvironmentProvider>::of(object).provider;
}

std::optional<bundles::SkillSourceScope> parse_skill_scope_value(base::Json value) {
  if (value.is_string()) return bundles::SkillSourceScope::custom(value.get<std::string>());
  if (!value.is_object()) {
    raise(PyExc_ValueError, "skill scope entries must be strings or mappings");
    return std::nullopt;
  }
  const auto root = value.find("root");
  auto scope = bundles::SkillSourceScope::custom(root != value.end() && root->is_string() ? root->get<std::string>() : "");
  if (const auto source = value.find("source"); source != value.end()) {
    if (!source->is_string()) {
      raise(PyExc_ValueError, "skill scope source must be a string");
      return std::nullopt;
    }
    const auto kind = bundles::parse_skill_source_kind(source->get_ref<const std::string&>());
    if (!kind) {
      raise(PyExc_ValueError, "unsupported skill source kind: {}", source->get_ref<const std::string&>());
      return std::nullopt;
    }
    scope.kind = *kind;
  }
  if (const auto directories = value.find("directories"); directories != value.end() && directories->is_array()) {
    scope.directories.clear();
    for (const auto& directory : *directories) {
      if (directory.is_string()) scope.directories.push_back(directory.get<std::string>());
    }
  }
  return scope;
}

// The `scopes` argument, read whole before any operation starts.
std::optional<std::vector<bundles::SkillSourceScope>> parse_skill_scopes(ModuleState& state, PyObject* object) {
  if (object == Py_None) return std::vector{bundles::SkillSourceScope::custom("")};
  auto json = conversion::py_to_json(state, object);
  if (!json) return std::nullopt;
  if (json->is_string() || json->is_object()) {
    auto scope = parse_skill_scope_value(std::move(*json));
    if (!scope) return std::nullopt;
    return std::vector{std::move(*scope)};
  }
  if (!json->is_array()) {
    raise(PyExc_ValueError, "skill scopes must be a string, mapping, or list");
    return std::nullopt;
  }
  std::vector<bundles::SkillSourceScope> scopes;
  for (auto& entry : *json) {
    auto scope = parse_skill_scope_value(std::move(entry));
    if (!scope) return std::nullopt;
    scopes.push_back(std::move(*scope));
  }
  return scopes;
}

asio::awaitable<SkillOutcome<bundles::SkillScanReport>> scan_skill_report(
    std::shared_ptr<environment::EnvironmentProvider> provider, std::vector<bundles::SkillSourceScope> scopes,
    bool fail_on_error) {
  auto report = co_await bundles::scan_skills(std::move(provider), std::move(scopes), fail_on_error);
  if (!report) co_return std::unexpected(skill_error_to_py(report.error()));
  co_return std::move(*report);
}

asio::awaitable<SkillOutcome<bundles::SkillPackage>> activate_skill(
    std::shared_ptr<environment::EnvironmentProvider> provider, std::string path) {
  auto text = co_await provider->read_text(path);
  if (!text) co_return std::unexpected(skill_error_to_py(bundles::SkillError::environment(std::move(text).error())));
  auto package = bundles::parse_skill_markdown(std::move(path), *text);
  if (!package) co_return std::unexpected(skill_error_to_py(package.error()));
  co_return std::move(*package);
}

// SkillPackage

constexpr auto kSkillPackage =
    signature("SkillPackage", arg<std::string>("name"), arg<std::string>("description"), arg<std::string>("path"),
              arg<std::optional<std::string>>("body", none), arg<Ref>("metadata", none));

Ref skill_package_new(Call call, std::string name, std::string description, std::string path,
                      std::optional<std::string> body, Ref metadata_object) {
  base::JsonObject metadata;
  if (metadata_object.get() != Py_None) {
    auto json = conversion::py_to_json(call.state, metadata_object.get());
    if (!json) return nullptr;
    if (!json->is_object()) return raise(PyExc_ValueError, "metadata must be a mapping");
    metadata = std::move(json->get_ref<base::JsonObject&>());
  }
  return BoxedSkillPackage::create(reinterpret_cast<PyTypeObject*>(call.self),
                                   PySkillPackage{{.name = std::move(name),
                                                   .description = std::move(description),
                                                   .path = std::move(path),
                                                   .body = std::move(body),
                                                   .metadata = std::move(metadata)}});
}

const bundles::SkillPackage& skill_package_of(const Call& call) { return BoxedSkillPackage::of(call.self).package; }

Ref skill_package_name(Call call) { return new_str(skill_package_of(call).name); }
Ref skill_package_description(Call call) { return new_str(skill_package_of(call).description); }
Ref skill_package_path(Call call) { return new_str(skill_package_of(call).path); }
Ref skill_package_body(Call call) {
  const auto& body = skill_package_of(call).body;
  return body ? new_str(*body) : Ref::borrow(Py_None);
}
Ref skill_package_metadata(Call call) { return conversion::json_to_py(base::Json(skill_package_of(call).metadata)); }

constexpr auto kSkillSummaryLine = signature("summary_line");
Ref skill_package_summary_line(Call call) { return new_str(skill_package_of(call).summary_line()); }

constexpr auto kSkillToDict = signature("to_dict");
Ref skill_package_to_dict(Call call) { return conversion::json_to_py(skill_package_of(call).to_json()); }

// SkillRegistry

constexpr auto kSkillRegistry = signature("SkillRegistry", arg<Ref>("packages", none));

Ref skill_registry_new(Call call, Ref packages) {
  bundles::SkillRegistry registry;
  if (packages.get() != Py_None) {
    if (!check_sequence(packages.get())) return name_argument_error("packages");
    Ref fast = Ref::check(PySequence_Fast(packages.get(), ""));
    if (!fast) return nullptr;
    PyObject** items = PySequence_Fast_ITEMS(fast.get());
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
      if (!check_instance(items[i], call.state.type(ClassSlot::skill_package))) return name_argument_error("packages");
      registry.insert(BoxedSkillPackage::of(items[i]).package);
    }
  }
  return BoxedSkillRegistry::create(reinterpret_cast<PyTypeObject*>(call.self), PySkillRegistry{std::move(registry)});
}

bundles::SkillRegistry& skill_registry_of(const Call& call) { return BoxedSkillRegistry::of(call.self).registry; }

constexpr auto kSkillRegistryGet = signature("get", arg<std::string>("name"));
Ref skill_registry_get(Call call, std::string name) {
  auto package = skill_registry_of(call).get(name);
  return package ? wrap_skill_package(call.state, std::move(*package)) : Ref::borrow(Py_None);
}

constexpr auto kSkillRegistryInsert = signature("insert", arg<Ref>("package"));
Ref skill_registry_insert(Call call, Ref package) {
  if (!check_instance(package.get(), call.state.type(ClassSlot::skill_package))) return name_argument_error("package");
  skill_registry_of(call).insert(BoxedSkillPackage::of(package.get()).package);
  return Ref::borrow(Py_None);
}

Ref skill_registry_to_dict(Call call) { return conversion::json_to_py(skill_registry_of(call).to_json()); }

constexpr auto kSkillRegistryToolset = signature("toolset");
Ref skill_registry_toolset(Call call) { return wrap_toolset(call.state, skill_registry_of(call).toolset()); }

Ref skill_registry_packages(Call call) {
  const auto packages = skill_registry_of(call).packages();
  return new_list(packages, [&](const auto& package) { return wrap_skill_package(call.state, package); });
}

Ref skill_registry_is_empty(Call call) { return Ref::borrow(skill_registry_of(call).is_empty() ? Py_True : Py_False); }

constexpr auto kSkillRegistryParse = signature("parse", arg<std::string>("path"), arg<std::string>("content"));
Ref skill_registry_parse(Call call, std::string path, std::string content) {
  auto package = bundles::parse_skill_markdown(std::move(path), content);
  if (!package) return raise(PyExc_ValueError, "{}", package.error().display());
  return wrap_skill_package(call.state, std::move(*package));
}

constexpr auto kSkillRegistryScan = signature("scan", arg<Ref>("environment"), arg<Ref>("scopes", none));
Ref skill_registry_scan(Call call, Ref environment_object, Ref scopes_object) {
  auto provider = skill_environment_of(call.state, environment_object.get());
  if (!provider) return nullptr;
  auto scopes = parse_skill_scopes(call.state, scopes_object.get());
  if (!scopes) return nullptr;
  ModuleState& state = call.state;
  return Ref::steal(bridge::spawn_py_future(state, scan_skill_report(std::move(provider), std::move(*scopes), true),
                                             [&state](bundles::SkillScanReport&& report) {
                                               return wrap_skill_registry(state, std::move(report).into_registry());
                                             }));
}

constexpr auto kSkillRegistryScanWithReport = signature("scan_with_report", arg<Ref>("environment"), arg<Ref>("scopes", none));
Ref skill_registry_scan_with_report(Call call, Ref environment_object, Ref scopes_object) {
  auto provider = skill_environment_of(call.state, environment_object.get());
  if (!provider) return nullptr;
  auto scopes = parse_skill_scopes(call.state, scopes_object.get());
  if (!scopes) return nullptr;
  return Ref::steal(bridge::spawn_py_future(
      call.state, scan_skill_report(std::move(provider), std::move(*scopes), false),
      [](bundles::SkillScanReport&& report) { return conversion::json_to_py(report.to_json()); }));
}

constexpr auto kSkillRegistryActivate = signature("activate", arg<Ref>("environment"), arg<std::string>("path"));
Ref skill_registry_activate(Call call, Ref environment_object, std::string path) {
  auto provider = skill_environment_of(call.state, environment_object.get());
  if (!provider) return nullptr;
  ModuleState& state = call.state;
  return Ref::steal(bridge::spawn_py_future(state, activate_skill(std::move(provider), std::move(path)),
                                             [&state](bundles::SkillPackage&& package) {
                                               return wrap_skill_package(state, std::move(package));
                                             }));
}

}  // namespace

bool extract_skill_registry(ModuleState& state, PyObject* value, std::optional<bundles::SkillRegistry>& out) {
  out.reset();
  if (value == nullptr || value == Py_None) return true;
  Ref native = native_instance(value, state.type(ClassSlot::skill_registry), "skills must be a SkillRegistry");
  if (!native) return false;
  out = BoxedSkillRegistry::of(native.get()).registry;
  return true;
}

Ref create_skill_package_class(PyObject* module) {
  return TypeBuilder("quorvantis._native.SkillPackage", "Python-visible Quorvantis skill package.")
      .holds<PySkillPackage>()
      .constructor<kSkillPackage, skill_package_new>()
      .property<skill_package_name>("name", "The skill's name, its key in a registry.")
      .property<skill_package_description>("description", "The skill's description.")
      .property<skill_package_path>("path", "The path of the skill's SKILL.md.")
      .property<skill_package_body>("body", "The text after the front matter, or None.")
      .property<skill_package_metadata>("metadata", "The further front-matter keys, as a new dict.")
      .method<kSkillSummaryLine, skill_package_summary_line>("The line that lists the skill: - name: description (path).")
      .method<kSkillToDict, skill_package_to_dict>("The package as a dict of its JSON form.")
      .build(module, ClassSlot::skill_package);
}

Ref create_skill_registry_class(PyObject* module) {
  return TypeBuilder("quorvantis._native.SkillRegistry", "Python-visible Quorvantis skill registry.")
      .holds<PySkillRegistry>()
      .constructor<kSkillRegistry, skill_registry_new>()
      .method<kSkillRegistryGet, skill_registry_get>("A copy of the package of that name, or None.")
      .method<kSkillRegistryInsert, skill_registry_insert>("Stores a copy of the package, replacing one of the same name.")
      .method<kSkillToDict, skill_registry_to_dict>("The registry as a dict of its JSON form.")
      .method<kSkillRegistryToolset, skill_registry_toolset>("The \"skills\" toolset listing the registry's skills now.")
      .property<skill_registry_packages>("packages", "Copies of the packages, in name order.")
      .property<skill_registry_is_empty>("is_empty", "Whether the registry holds no skill.")
      .static_method<kSkillRegistryParse, skill_registry_parse>("A package parsed from SKILL.md text.")
      .static_method<kSkillRegistryScan, skill_registry_scan>("Awaitable: the registry of the skills found in the scopes.")
      .static_method<kSkillRegistryScanWithReport, skill_registry_scan_with_report>(
          "Awaitable: the scan's registry and diagnostics, as a dict.")
      .static_method<kSkillRegistryActivate, skill_registry_activate>("Awaitable: the package read from one SKILL.md file.")
      .build(module, ClassSlot::skill_registry);
}

}  // namespace quorvantis::python
