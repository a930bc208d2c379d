#pragma once
// `_native.ToolsetContext`, what every Python toolset callback receives: a snapshot of the run's
// context taken for that call, and what the run's environment reports about itself.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/python/callbacks.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python {

struct PyToolsetContext {
  context::AgentContext context;
  std::optional<environment::EnvironmentState> environment_state;
  std::optional<std::string> workspace_root;
  // The run's own provider, shared.
  std::shared_ptr<environment::EnvironmentProvider> environment_provider;

  // Keeps `context` as given (its history stays shared) and awaits the environment's export without
  // the interpreter lock; a failed export only leaves the state out. Never fails.
  static boost::asio::awaitable<PyToolsetContext> from_agent_context(context::AgentContext context);
};

// Calls a Python toolset's `callback(toolset_context)`, or `callback(toolset_context, extra)` with
// `extra` converted to Python, over a snapshot of a copy of `context`. An awaitable it returns runs
// on the callback's loop; a plain value is the outcome.
boost::asio::awaitable<callbacks::Outcome> call_toolset_callback(const callbacks::HeldCallback& callback,
                                                                 const context::AgentContext& context,
                                                                 std::optional<base::Json> extra = std::nullopt);

// A new `_native.ToolsetContext` over `snapshot`; null with an exception set.
Ref wrap_toolset_context(ModuleState& state, PyToolsetContext snapshot);

Ref create_toolset_context_class(PyObject* module);

}  // namespace quorvantis::python
