#include "quorvantis/python/agent/agent_conversions.hpp"

#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/future_error.hpp"

namespace quorvantis::python::agent {

namespace {

constexpr const char* kNoActiveRun = "no active run for session";
constexpr const char* kNoActiveRunCode = "no_active_run";
// Read as "invalid bus message: {reason}".
constexpr const char* kBusMessageLabel = "bus message";

}  // namespace

std::nullptr_t state_error_with_code() {
  // The same construction the bridge uses for a coded error, raised here at the call.
  Ref exception = PyFutureError::coded(kNoActiveRun, kNoActiveRunCode).to_exception();
  // A `with_code` that returns something other than an exception leaves nothing to raise.
  if (!exception || !PyExceptionInstance_Check(exception.get())) {
    PyErr_Clear();
    return raise(PyExc_RuntimeError, "{}", kNoActiveRun);
  }
  restore_exception(std::move(exception));
  return nullptr;
}

Ref control_receipt_to_py(const quorvantis::agent::AgentControlReceipt& receipt) {
  return conversion::serialize_to_py(receipt.snapshot());
}

std::optional<context::BusMessage> parse_bus_message(ModuleState& state, PyObject* object) {
  auto json = conversion::py_to_json(state, object);
  if (!json) return std::nullopt;
  return conversion::decode_record<context::BusMessage>(*json, kBusMessageLabel);
}

}  // namespace quorvantis::python::agent
