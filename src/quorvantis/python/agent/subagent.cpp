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

// The parameters from `required_tools` on are the inheritance flags, gathered into their record.
Ref subagent_new(Call call, std::string name, Ref agent, std::optional<std::string> description,
                 sub::SubagentInheritance inheritance) {
  const PyAgent* parent = py_agent_of(call.state, agent.get());
  if (!parent) return raise(PyExc_TypeError, "{}", kNotAnAgent);
  auto config = sub::SubagentConfig(std::move(name), std::make_shared<const quorvantis::runtime::Agent>(parent->agent))
                    .with_inheritance(inheritance);
  config.description = std::move(description);
  return BoxedSubagent::create(reinterpret_cast<PyTypeObject*>(call.self), PySubagent{std::move(config)});
}

}  // namespace

sub::SubagentConfig subagent_config(PyObject* object) { return BoxedSubagent::of(object).config; }

Ref create_subagent_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "Subagent"),
                     "Python wrapper around a Quorvantis subagent configuration.")
      .holds<PySubagent>()
      .constructor<kSubagent, gathered<sub::SubagentInheritance, subagent_new, ValueRun<3, 9>>>()
      .build(module, ClassSlot::subagent);
}

}  // namespace quorvantis::python::agent
