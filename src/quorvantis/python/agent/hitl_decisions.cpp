#include "quorvantis/python/agent/hitl_decisions.hpp"

#include <utility>

#include "quorvantis/agent/hitl_decisions.hpp"
#include "quorvantis/python/conversion.hpp"

namespace quorvantis::python::agent {

namespace {

bool given(PyObject* object) { return object && object != Py_None; }

// The decisions read from the value's JSON form; nothing with ValueError or the conversion's error.
template <auto Parse>
auto parsed(ModuleState& state, PyObject* value) -> std::optional<typename decltype(Parse(base::Json()))::value_type> {
  auto json = conversion::py_to_json(state, value);
  if (!json) return std::nullopt;
  auto decisions = Parse(*json);
  if (!decisions) {
    raise(PyExc_ValueError, "{}", decisions.error().display());
    return std::nullopt;
  }
  return std::move(*decisions);
}

}  // namespace

std::optional<quorvantis::agent::AgentHitlResults> parse_hitl_results(ModuleState& state, PyObject* approvals,
                                                                       PyObject* deferred_results) {
  quorvantis::agent::AgentHitlResults results;
  if (given(approvals)) {
    auto decisions = parsed<quorvantis::agent::parse_approval_decisions>(state, approvals);
    if (!decisions) return std::nullopt;
    results.approvals = std::move(*decisions);
  }
  if (given(deferred_results)) {
    auto deferred = parsed<quorvantis::agent::parse_deferred_results>(state, deferred_results);
    if (!deferred) return std::nullopt;
    results.deferred_results = std::move(*deferred);
  }
  return results;
}

}  // namespace quorvantis::python::agent
