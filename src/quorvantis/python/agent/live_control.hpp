#pragma once
// Steering and messages to a live run, for `AgentStream` (through its run's controller) and for
// `AgentSession` (through its active-control slot) alike. Each starts an awaitable that resolves
// to the control receipt as a dict, or fails with the coded `StateError` of the refusal. The lock
// must be held; null with an exception set.

#include <optional>
#include <string>

#include "quorvantis/agent/control.hpp"
#include "quorvantis/context/message_bus.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python::agent {

Ref spawn_steer(ModuleState& state, quorvantis::agent::AgentControlHandle control, std::optional<std::string> id,
                std::string text);

Ref spawn_send_message(ModuleState& state, quorvantis::agent::AgentControlHandle control,
                       context::BusMessage message);

}  // namespace quorvantis::python::agent
