#include "quorvantis/python/agent/agent.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/python/agent/agent_config.hpp"
#include "quorvantis/python/agent/agent_session.hpp"
#include "quorvantis/python/runtime/capabilities.hpp"
#include "quorvantis/python/agent/run.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/media/media_uploader.hpp"
#include "quorvantis/python/model/model_settings.hpp"
#include "quorvantis/python/model/scripted_models.hpp"
#include "quorvantis/python/output/output_policy.hpp"
#include "quorvantis/python/skills/skill_classes.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::agent {

namespace {

using quorvantis::agent::AgentBuilder;
using quorvantis::agent::AgentSessionSettings;
using BoxedAgent = Boxed<PyAgent>;

// The builder's refusal of an argument, as ValueError.
std::nullopt_t refused(const quorvantis::agent::AgentBuilderError& error) {
  raise(PyExc_ValueError, "{}", error.display());
  return std::nullopt;
}

constexpr auto kAgent = joined_signature("Agent", kAgentParametersBefore, kAgentParametersAfter).noting_failures();

Ref agent_new(Call call, AgentArguments arguments) {
  std::optional<PyAgent> record;
  {
    auto filled = fill_agent_builder(call.state, arguments);
    if (!filled) return nullptr;
    std::shared_ptr<environment::EnvironmentProvider> provider;
    if (!extract_environment_provider(call.state, arguments.environment.get(), provider)) return nullptr;
    std::optional<context::SecurityConfig> security_config;
    if (!extract_effective_security_config(call.state, arguments.runtime_config.get(), arguments.security.get(),
                                           security_config)) {
      return nullptr;
    }
    record.emplace(PyAgent{std::move(filled->builder).build(), std::move(security_config),
                           PyEnvironmentProvider{std::move(provider)}, std::move(filled->held)});
  }
  // The builder is gone: what the anchors count now is the definition's own.
  record->held.fix();
  return BoxedAgent::create(reinterpret_cast<PyTypeObject*>(call.self), std::move(*record));
}

// The settings of the called agent, with the `environment` argument, when given, in place of the
// agent's own provider. Nothing with an exception set.
std::optional<AgentSessionSettings> session_settings(Call call, PyObject* environment) {
  std::shared_ptr<environment::EnvironmentProvider> provider;
  if (!extract_environment_provider(call.state, environment, provider)) return std::nullopt;
  return BoxedAgent::of(call.self).session_settings().with_environment(std::move(provider));
}

// ---- the methods that hand the definition to a longer-lived object ----
// Each works on a clone of the definition and gives the session the agent's environment (or the
// one given) and its security configuration.

Ref agent_stream(Call call, std::string prompt, RunOptionArguments arguments, Ref environment) {
  const PyAgent& record = BoxedAgent::of(call.self);
  auto settings = session_settings(call, environment.get());
  if (!settings) return nullptr;
  // The per-call `security` and `tool_config` are this run's overrides, not the session's.
  auto options = py_run_options(call.state, arguments);
  if (!options) return nullptr;
  if (!bridge::shared_runtime()) return nullptr;
  return wrap_agent_stream(call.state, quorvantis::agent::start_agent_stream(record.agent, *settings, std::move(prompt),
                                                                             std::move(*options), kPythonStreamOptions));
}

constexpr auto kNewSession =
    signature("new_session", arg<Ref>("environment", none)).noting_failures().returns("AgentSession");
Ref agent_new_session(Call call, Ref environment) {
  auto settings = session_settings(call, environment.get());
  if (!settings) return nullptr;
  return wrap_agent_session(call.state, settings->session(BoxedAgent::of(call.self).agent));
}

constexpr auto kSessionFromState =
    signature("session_from_state", arg<Ref>("state"), arg<Ref>("environment", none))
        .noting_failures()
        .returns("AgentSession");
// The state is read before the environment: a bad state is reported first.
Ref agent_session_from_state(Call call, Ref state, Ref environment) {
  auto restored = conversion::py_to_record<context::ResumableState>(call.state, state.get(), "session state");
  if (!restored) return nullptr;
  auto settings = session_settings(call, environment.get());
  if (!settings) return nullptr;
  return wrap_agent_session(call.state, settings->session(BoxedAgent::of(call.self).agent, &*restored));
}

// ---- Subagent ----

namespace sub = quorvantis::agent::subagent;

using BoxedSubagent = Boxed<sub::SubagentConfig>;

constexpr auto kSubagent =
    signature("Subagent", arg<std::string>("name"), arg<Ref>("agent"), arg<TextArg>("description", none),
              arg<TextArgs>("required_tools", none), arg<TextArgs>("optional_tools", none), arg<TextArgs>("denied_tools", none),
              arg<bool>("auto_inherit", true), arg<bool>("inherit_all_when_empty", false),
              arg<bool>("allow_nested_delegation", false), arg<bool>("inherit_hooks", false),
              arg<bool>("inherit_capability_bundles", false), arg<TextArgs>("denied_capabilities", none))
        .noting_failures();

// The parameters from `required_tools` on are the inheritance flags, gathered into their record.
Ref subagent_new(Call call, std::string name, Ref agent, std::optional<std::string> description,
                 sub::SubagentInheritance inheritance) {
  const PyAgent* parent = py_agent_of(call.state, agent.get());
  if (!parent) return raise(PyExc_TypeError, "subagent agent must be a quorvantis.Agent");
  auto config = sub::SubagentConfig(std::move(name), std::make_shared<const quorvantis::runtime::Agent>(parent->agent))
                    .with_inheritance(inheritance);
  config.description = std::move(description);
  return BoxedSubagent::create(reinterpret_cast<PyTypeObject*>(call.self), std::move(config));
}

}  // namespace

std::optional<FilledBuilder> fill_agent_builder(ModuleState& state, AgentArguments& arguments) {
  if (!one_output_form_given(arguments.output_schema, arguments.output_policy)) return std::nullopt;
  auto model = model_api::py_model_from_any(state, arguments.model.get());
  if (!model) return std::nullopt;
  FilledBuilder filled{AgentBuilder(std::move(model)), {}};
  AgentBuilder& builder = filled.builder;
  if (arguments.name) builder = std::move(builder).name(std::move(*arguments.name));
  for (std::string& text : arguments.instructions.value_or(TextArgs::value_type{})) {
    builder = std::move(builder).instruction(std::move(text));
  }
  for (const Ref& object : objects_of(arguments.tools)) {
    tools::ToolPtr tool = python_tool_of(state, object.get());
    if (!tool) return std::nullopt;
    builder = std::move(builder).tool(filled.held.anchor(std::move(tool)));
  }
  auto toolsets = py_toolsets_to_dyn_toolsets(state, objects_of(arguments.toolsets));
  if (!toolsets) return std::nullopt;
  for (tools::ToolsetPtr& toolset : *toolsets) {
    builder = std::move(builder).toolset(filled.held.anchor(std::move(toolset)));
  }
  if (arguments.approval_required_tools) {
    for (std::string& tool_name : arguments.approval_required_tools->names) {
      auto listed = std::move(builder).approval_required_tool(std::move(tool_name));
      if (!listed) return refused(listed.error());
      builder = std::move(*listed);
    }
  }

  quorvantis::agent::AgentBuilderOptions options;
  if (!extract_skill_registry(state, arguments.skills.get(), options.skills)) return std::nullopt;
  if (!model_api::extract_model_settings(state, arguments.model_settings.get(), options.model_settings)) return std::nullopt;
  std::optional<base::Json> runtime_config;
  if (!config_json(state, arguments.runtime_config.get(), runtime_config)) return std::nullopt;
  if (!read_config(quorvantis::agent::read_runtime_model_config(runtime_config), options.model_config)) return std::nullopt;
  std::optional<base::Json> tool_config_json;
  if (!config_json(state, arguments.tool_config.get(), tool_config_json)) return std::nullopt;
  if (!read_config(quorvantis::agent::effective_tool_config(
                       tool_config_json, config_source(state, arguments.runtime_config.get())),
                   options.tool_config)) {
    return std::nullopt;
  }
  if (!model_api::extract_request_params(state, arguments.request_params.get(), options.request_params)) return std::nullopt;
  if (!extract_output_schema(state, arguments.output_schema.get(), options.output_schema)) return std::nullopt;
  if (!extract_output_policy(state, arguments.output_policy.get(), options.output_policy)) return std::nullopt;

  for (const Ref& object : objects_of(arguments.subagents)) {
    builder = std::move(builder).subagent(subagent_config(object.get()));
  }
  auto moded = std::move(builder).subagent_delegation_mode_named(arguments.subagent_delegation_mode);
  if (!moded) return refused(moded.error());
  builder = std::move(*moded);
  for (const Ref& object : objects_of(arguments.capability_bundles)) {
    auto bundle = capability_bundle_of(state, object.get());
    if (!bundle) return std::nullopt;
    builder = std::move(builder).capability_bundle(std::move(bundle));
  }
  if (!extract_media_uploader(state, arguments.media_uploader.get(), options.media_uploader)) return std::nullopt;
  builder = std::move(builder).options(std::move(options));
  return filled;
}

const PyAgent* py_agent_of(ModuleState& state, PyObject* object) {
  if (!Py_IS_TYPE(object, state.type(ClassSlot::agent))) return nullptr;
  return &BoxedAgent::of(object);
}

Ref create_agent_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "Agent"), "Python wrapper around the Quorvantis runtime agent.")
      .holds<PyAgent>()
      .constructor<kAgent, with_agent_arguments<agent_new>>()
      .method<kAgentRun, agent_run>(kAgentRunDoc)
      .method<kStreamSignature, stream_body<agent_stream>>("Start a live run of the prompt and return its AgentStream.")
      .method<kNewSession, agent_new_session>("Return a new AgentSession whose history carries over between runs.")
      .method<kSessionFromState, agent_session_from_state>("Return an AgentSession restored from an exported state.")
      .build(module, ClassSlot::agent);
}

sub::SubagentConfig subagent_config(PyObject* object) { return BoxedSubagent::of(object); }

Ref create_subagent_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "Subagent"),
                     "Python wrapper around a Quorvantis subagent configuration.")
      .holds<sub::SubagentConfig>()
      .constructor<kSubagent, gathered<sub::SubagentInheritance, subagent_new, ValueRun<3, 9>>>()
      .build(module, ClassSlot::subagent);
}

}  // namespace quorvantis::python::agent
