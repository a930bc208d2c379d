#include "quorvantis/python/agent/live_control.hpp"

#include <expected>
#include <utility>

#include "quorvantis/python/agent/agent_conversions.hpp"
#include "quorvantis/python/agent/error_mapping.hpp"
#include "quorvantis/python/bridge.hpp"

namespace quorvantis::python::agent {

namespace {

using quorvantis::agent::AgentControlError;
using quorvantis::agent::AgentControlHandle;
using quorvantis::agent::AgentControlReceipt;

// The submissions hold the run's shared state, so `control` need not outlive them.
Ref spawn_receipt(ModuleState& state,
                  boost::asio::awaitable<std::expected<AgentControlReceipt, AgentControlError>> operation) {
  return Ref::steal(bridge::spawn_py_future(state, std::move(operation), [](AgentControlReceipt&& receipt) {
    return control_receipt_to_py(receipt);
  }));
}

}  // namespace

Ref spawn_steer(ModuleState& state, AgentControlHandle control, std::optional<std::string> id, std::string text) {
  return spawn_receipt(state, control.steer(std::move(id), std::move(text)));
}

Ref spawn_send_message(ModuleState& state, AgentControlHandle control, context::BusMessage message) {
  return spawn_receipt(state, control.send_message(std::move(message)));
}

}  // namespace quorvantis::python::agent
