#include "quorvantis/python/agent/live_control.hpp"

#include <expected>
#include <utility>

#include "quorvantis/python/agent/agent_conversions.hpp"
#include "quorvantis/python/agent/error_mapping.hpp"
#include "quorvantis/python/bridge.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace quorvantis::python::agent {

namespace {

namespace asio = boost::asio;
using quorvantis::agent::AgentControlHandle;
using quorvantis::agent::AgentControlReceipt;

using ReceiptOutcome = std::expected<AgentControlReceipt, PyFutureError>;

asio::awaitable<ReceiptOutcome> steer(AgentControlHandle control, std::optional<std::string> id, std::string text) {
  auto steering = control.steer(std::move(id), std::move(text));
  auto receipt = co_await std::move(steering);
  if (!receipt) co_return std::unexpected(control_error_to_py(receipt.error()));
  co_return std::move(*receipt);
}

asio::awaitable<ReceiptOutcome> send_message(AgentControlHandle control, context::BusMessage message) {
  auto sending = control.send_message(std::move(message));
  auto receipt = co_await std::move(sending);
  if (!receipt) co_return std::unexpected(control_error_to_py(receipt.error()));
  co_return std::move(*receipt);
}

Ref spawn_receipt(ModuleState& state, asio::awaitable<ReceiptOutcome> operation) {
  return Ref::steal(bridge::spawn_py_future(state, std::move(operation), [](AgentControlReceipt&& receipt) {
    return control_receipt_to_py(receipt);
  }));
}

}  // namespace

Ref spawn_steer(ModuleState& state, AgentControlHandle control, std::optional<std::string> id, std::string text) {
  return spawn_receipt(state, steer(std::move(control), std::move(id), std::move(text)));
}

Ref spawn_send_message(ModuleState& state, AgentControlHandle control, context::BusMessage message) {
  return spawn_receipt(state, send_message(std::move(control), std::move(message)));
}

}  // namespace quorvantis::python::agent
