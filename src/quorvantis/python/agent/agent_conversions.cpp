#include "quorvantis/python/agent/agent_conversions.hpp"

#include <utility>

#include "quorvantis/agent/public_error.hpp"
#include "quorvantis/agent/session/hitl_decisions.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/future_error.hpp"

namespace quorvantis::python::agent {

// Named: a unity batch merges the anonymous namespaces of the agent classes' files.
namespace conversions {
namespace {

// Read as "invalid bus message: {reason}".
constexpr const char* kBusMessageLabel = "bus message";

// The decisions `parse` reads from the value's JSON form, left as they are for None; false with
// ValueError or the conversion's error.
template <typename Decisions, typename Parse>
bool read_decisions(ModuleState& state, PyObject* value, Parse parse, Decisions& out) {
  if (!value || value == Py_None) return true;
  auto json = conversion::py_to_json(state, value);
  if (!json) return false;
  auto decisions = parse(*json);
  if (!decisions) {
    raise(PyExc_ValueError, "{}", decisions.error().display());
    return false;
  }
  out = std::move(*decisions);
  return true;
}

}  // namespace
}  // namespace conversions

std::optional<quorvantis::agent::AgentHitlResults> parse_hitl_results(ModuleState& state, PyObject* approvals,
                                                                       PyObject* deferred_results) {
  using namespace conversions;
  quorvantis::agent::AgentHitlResults results;
  if (!read_decisions(state, approvals, quorvantis::agent::parse_approval_decisions, results.approvals) ||
      !read_decisions(state, deferred_results, quorvantis::agent::parse_deferred_results, results.deferred_results)) {
    return std::nullopt;
  }
  return results;
}

std::nullptr_t state_error_with_code() {
  const auto error = quorvantis::agent::no_active_session_run();
  // The same construction the bridge uses for a coded error, raised here at the call.
  Ref exception = to_future_error(error).to_exception();
  // A `with_code` that returns something other than an exception leaves nothing to raise.
  if (!exception || !PyExceptionInstance_Check(exception.get())) {
    PyErr_Clear();
    return raise(PyExc_RuntimeError, "{}", error.message);
  }
  restore_exception(std::move(exception));
  return nullptr;
}

Ref control_receipt_to_py(const quorvantis::agent::AgentControlReceipt& receipt) {
  return conversion::serialize_to_py(receipt.snapshot());
}

std::optional<context::BusMessage> parse_bus_message(ModuleState& state, PyObject* object) {
  return conversion::py_to_record<context::BusMessage>(state, object, conversions::kBusMessageLabel);
}

}  // namespace quorvantis::python::agent
