#pragma once
// `_native.ToolContext`, what a Python tool receives as its first argument: a copy of its call's
// context (the token and the dependency values shared with the call), and
// `_native.AgentContextHandle`, a handle on the agent's live context.

#include <memory>
#include <string_view>
#include <vector>

#include "quorvantis/context/context_handle.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::python {

struct PyToolContext {
  tools::ToolContext context;

  // The call's environment: from its host-capabilities view first, then from its own store.
  std::shared_ptr<environment::EnvironmentProvider> environment_provider() const;
};

struct PyAgentContextHandle {
  context::AgentContextHandle handle;
};

// A new `quorvantis.resources.ResourceRegistry` over the references; null with an exception set.
Ref resource_registry(std::vector<environment::ResourceRef>&& resources);

// A new `_native.ToolContext` over `context`; null with an exception set.
Ref wrap_tool_context(ModuleState& state, tools::ToolContext context);
// The call context behind a `_native.ToolContext`, or null with TypeError set.
PyToolContext* tool_context_of(ModuleState& state, PyObject* object);

Ref create_agent_context_handle_class(PyObject* module);
Ref create_tool_context_class(PyObject* module);

}  // namespace quorvantis::python
