#include "quorvantis/python/tools/toolset.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/model/model_settings.hpp"
#include "quorvantis/python/tools/python_tool.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {

namespace {

struct PyToolset {
  tools::ToolsetPtr toolset;

  int traverse(visitproc visit, void* arg) const { return traverse_sole_owned_toolset(toolset, visit, arg); }
  void clear() { clear_sole_owned_toolset(toolset); }
};
using BoxedToolset = Boxed<PyToolset>;
using BoxedLifecyclePolicy = Boxed<tools::ToolsetLifecyclePolicy>;

using OptionalMs = std::optional<std::uint64_t>;

// --- ToolsetLifecyclePolicy

// Unlike a static toolset's own policy, one built in Python enters before preparing and exits after
// the run unless told otherwise.
constexpr auto kToolsetLifecyclePolicy =
    signature("ToolsetLifecyclePolicy", arg<OptionalMs>("initialization_timeout_ms", none),
              arg<OptionalMs>("read_timeout_ms", none), arg<OptionalMs>("exit_timeout_ms", none),
              arg<bool>("enter_before_prepare", true), arg<bool>("exit_after_run", true),
              arg<bool>("fail_on_unavailable", false));

Ref lifecycle_policy_new(Call call, OptionalMs initialization_timeout_ms, OptionalMs read_timeout_ms,
                         OptionalMs exit_timeout_ms, bool enter_before_prepare, bool exit_after_run,
                         bool fail_on_unavailable) {
  return BoxedLifecyclePolicy::create(
      reinterpret_cast<PyTypeObject*>(call.self),
      tools::ToolsetLifecyclePolicy{initialization_timeout_ms, read_timeout_ms, exit_timeout_ms, enter_before_prepare,
                                    exit_after_run, fail_on_unavailable});
}

const tools::ToolsetLifecyclePolicy& policy_of(const Call& call) { return BoxedLifecyclePolicy::of(call.self); }

Ref optional_ms(const OptionalMs& value) {
  return value ? Ref::check(PyLong_FromUnsignedLongLong(*value)) : Ref::borrow(Py_None);
}
Ref flag(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

Ref policy_initialization_timeout_ms(Call call) { return optional_ms(policy_of(call).initialization_timeout_ms); }
Ref policy_read_timeout_ms(Call call) { return optional_ms(policy_of(call).read_timeout_ms); }
Ref policy_exit_timeout_ms(Call call) { return optional_ms(policy_of(call).exit_timeout_ms); }
Ref policy_enter_before_prepare(Call call) { return flag(policy_of(call).enter_before_prepare); }
Ref policy_exit_after_run(Call call) { return flag(policy_of(call).exit_after_run); }
Ref policy_fail_on_unavailable(Call call) { return flag(policy_of(call).fail_on_unavailable); }

constexpr auto kPolicyToDict = signature("to_dict");

Ref policy_to_dict(Call call) { return conversion::json_to_py(policy_of(call).to_json()); }

// --- Toolset

constexpr auto kToolset = signature("Toolset", arg<std::string>("name"), arg<std::optional<std::vector<Ref>>>("tools", none),
                                    arg<std::optional<std::vector<std::string>>>("instructions", none),
                                    arg<std::optional<std::string>>("id", none), arg<OptionalMs>("max_retries", none),
                                    arg<OptionalMs>("timeout_ms", none));

Ref toolset_new(Call call, std::string name, std::optional<std::vector<Ref>> tool_objects,
                std::optional<std::vector<std::string>> instructions, std::optional<std::string> id,
                OptionalMs max_retries, OptionalMs timeout_ms) {
  std::vector<tools::ToolPtr> native_tools;
  for (const Ref& object : tool_objects.value_or(std::vector<Ref>{})) {
    if (!Py_IS_TYPE(object.get(), call.state.type(ClassSlot::python_tool))) {
      return raise(PyExc_TypeError, "argument 'tools': '{}' object is not an instance of 'PythonTool'",
                   type_name(object.get()));
    }
    tools::ToolPtr tool = python_tool_of(call.state, object.get());
    native_tools.push_back(std::move(tool));
  }
  tools::StaticToolset toolset(name);
  if (id) toolset = std::move(toolset).with_id(std::move(*id));
  toolset = std::move(toolset).with_tools(std::move(native_tools));
  for (std::string& text : instructions.value_or(std::vector<std::string>{})) {
    toolset = std::move(toolset).with_instruction(tools::ToolInstruction(name, std::move(text)));
  }
  if (max_retries) toolset = std::move(toolset).with_max_retries(*max_retries);
  if (timeout_ms) toolset = std::move(toolset).with_timeout_ms(*timeout_ms);
  return BoxedToolset::create(reinterpret_cast<PyTypeObject*>(call.self),
                              PyToolset{std::make_shared<const tools::StaticToolset>(std::move(toolset))});
}

const tools::Toolset& toolset_in(const Call& call) { return *BoxedToolset::of(call.self).toolset; }

Ref toolset_id(Call call) {
  auto id = toolset_in(call).id();
  return id ? new_str(*id) : Ref::borrow(Py_None);
}

Ref toolset_name(Call call) { return new_str(toolset_in(call).name()); }

constexpr auto kInstructions = signature("instructions");

Ref toolset_instructions(Call call) { return conversion::serialize_to_py(toolset_in(call).get_instructions()); }

constexpr auto kToolDefinitions = signature("tool_definitions");

Ref toolset_tool_definitions(Call call) {
  std::vector<model::ToolDefinition> definitions;
  for (const tools::ToolPtr& tool : toolset_in(call).get_tools()) definitions.push_back(tool->definition());
  return conversion::serialize_to_py(definitions);
}

}  // namespace

int traverse_sole_owned_toolset(const tools::ToolsetPtr& toolset, visitproc visit, void* arg) {
  if (!toolset || toolset.use_count() != 1) return 0;
  const auto* holder = dynamic_cast<const PythonHoldingToolset*>(toolset.get());
  return holder ? holder->traverse(visit, arg) : 0;
}

void clear_sole_owned_toolset(const tools::ToolsetPtr& toolset) {
  if (!toolset || toolset.use_count() != 1) return;
  if (const auto* holder = dynamic_cast<const PythonHoldingToolset*>(toolset.get())) holder->clear();
}

std::optional<tools::ToolsetLifecyclePolicy> lifecycle_policy_of(ModuleState& state, PyObject* object) {
  if (!check_instance(object, state.type(ClassSlot::toolset_lifecycle_policy))) return std::nullopt;
  return BoxedLifecyclePolicy::of(object);
}

Ref wrap_toolset(ModuleState& state, tools::ToolsetPtr toolset) {
  return BoxedToolset::create(state.type(ClassSlot::toolset), PyToolset{std::move(toolset)});
}

tools::ToolsetPtr toolset_of(ModuleState& state, PyObject* object) {
  if (!check_instance(object, state.type(ClassSlot::toolset))) return nullptr;
  return BoxedToolset::of(object).toolset;
}

std::optional<std::vector<tools::ToolsetPtr>> py_toolsets_to_dyn_toolsets(ModuleState& state,
                                                                          const std::vector<Ref>& objects) {
  std::vector<tools::ToolsetPtr> toolsets;
  toolsets.reserve(objects.size());
  for (const Ref& object : objects) {
    tools::ToolsetPtr toolset = toolset_of(state, object.get());
    if (!toolset) return std::nullopt;
    toolsets.push_back(std::move(toolset));
  }
  return toolsets;
}

Ref create_toolset_lifecycle_policy_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "ToolsetLifecyclePolicy"),
                     "Python wrapper around the native toolset lifecycle policy.")
      .holds<tools::ToolsetLifecyclePolicy>()
      .constructor<kToolsetLifecyclePolicy, lifecycle_policy_new>()
      .property<policy_initialization_timeout_ms>("initialization_timeout_ms",
                                                  "The limit on entering (and preparing, without a read limit), or None.")
      .property<policy_read_timeout_ms>("read_timeout_ms", "The limit on preparing, or None.")
      .property<policy_exit_timeout_ms>("exit_timeout_ms", "The limit on exiting, or None.")
      .property<policy_enter_before_prepare>("enter_before_prepare", "Whether the run enters the toolset first.")
      .property<policy_exit_after_run>("exit_after_run", "Whether the run exits the toolset when it ends.")
      .property<policy_fail_on_unavailable>("fail_on_unavailable", "Whether an unavailable toolset fails the run.")
      .method<kPolicyToDict, policy_to_dict>("The policy as a dict of its JSON form.")
      .build(module, ClassSlot::toolset_lifecycle_policy);
}

Ref create_toolset_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "Toolset"), "Python wrapper around a Quorvantis toolset.")
      .holds<PyToolset>()
      .constructor<kToolset, toolset_new>()
      .property<toolset_id>("id", "The toolset's id, or None.")
      .property<toolset_name>("name", "The toolset's name.")
      .method<kInstructions, toolset_instructions>("The toolset's instructions as dicts.")
      .method<kToolDefinitions, toolset_tool_definitions>("The definitions of the toolset's tools as dicts.")
      .build(module, ClassSlot::toolset);
}

}  // namespace quorvantis::python
