#include "quorvantis/python/agent/subagent.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "quorvantis/python/agent/agent.hpp"
#include "quorvantis/python/model/model_settings.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::agent {

namespace {

namespace sub = quorvantis::agent::subagent;

constexpr const char* kNotAnAgent = "subagent agent must be a quorvantis.Agent";
constexpr const char* kUnsupportedMode = "unsupported subagent delegation mode: {}";

struct PySubagent {
  sub::SubagentConfig config;
};
using BoxedSubagent = Boxed<PySubagent>;

using Names = std::optional<std::vector<std::string>>;

constexpr auto kSubagent =
    signature("Subagent", arg<std::string>("name"), arg<Ref>("agent"), arg<std::optional<std::string>>("description", none),
              arg<Names>("required_tools", none), arg<Names>("optional_tools", none), arg<Names>("denied_tools", none),
              arg<bool>("auto_inherit", true), arg<bool>("inherit_all_when_empty", false),
              arg<bool>("allow_nested_delegation", false), arg<bool>("inherit_hooks", false),
              arg<bool>("inherit_capability_bundles", false), arg<Names>("denied_capabilities", none))
        .noting_failures();

Ref subagent_new(Call call, std::string name, Ref agent, std::optional<std::string> description, Names required_tools,
                 Names optional_tools, Names denied_tools, bool auto_inherit, bool inherit_all_when_empty,
                 bool allow_nested_delegation, bool inherit_hooks, bool inherit_capability_bundles,
                 Names denied_capabilities) {
  const PyAgent* parent = py_agent_of(call.state, agent.get());
  if (!parent) return raise(PyExc_TypeError, "{}", kNotAnAgent);
  auto tools = sub::SubagentToolInheritancePolicy(required_tools.value_or(Names::value_type{}),
                                                  optional_tools.value_or(Names::value_type{}))
                   .with_denied_tools(denied_tools.value_or(Names::value_type{}));
  tools.inherit_all_when_empty = inherit_all_when_empty;
  tools.allow_nested_delegation = allow_nested_delegation;
  tools.auto_inherit = auto_inherit;
  sub::SubagentCapabilityInheritancePolicy capabilities;
  capabilities.inherit_hooks = inherit_hooks;
  capabilities.inherit_capability_bundles = inherit_capability_bundles;
  capabilities = std::move(capabilities).with_denied_capabilities(denied_capabilities.value_or(Names::value_type{}));
  auto config = sub::SubagentConfig(std::move(name), std::make_shared<const quorvantis::runtime::Agent>(parent->agent))
                    .with_tool_inheritance(std::move(tools))
                    .with_capability_inheritance(std::move(capabilities));
  config.description = std::move(description);
  return BoxedSubagent::create(reinterpret_cast<PyTypeObject*>(call.self), PySubagent{std::move(config)});
}

}  // namespace

sub::SubagentConfig subagent_config(PyObject* object) { return BoxedSubagent::of(object).config; }

std::optional<quorvantis::agent::SubagentDelegationMode> parse_delegation_mode(const std::optional<std::string>& text) {
  if (!text) return quorvantis::agent::SubagentDelegationMode::blocking;
  auto mode = quorvantis::agent::parse_subagent_delegation_mode(*text);
  if (!mode) raise(PyExc_ValueError, kUnsupportedMode, *text);
  return mode;
}

Ref create_subagent_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "Subagent"),
                     "Python wrapper around a Quorvantis subagent configuration.")
      .holds<PySubagent>()
      .constructor<kSubagent, subagent_new>()
      .build(module, ClassSlot::subagent);
}

}  // namespace quorvantis::python::agent
