#include "quorvantis/python/agent/error_mapping.hpp"

#include <string_view>

#include <boost/describe/enum_to_string.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

namespace quorvantis::python::agent {

// The kinds share their names but for the package's base class, `generic` in the engine.
PyFutureError to_future_error(const quorvantis::agent::PublicError& error) {
  if (error.kind == quorvantis::agent::PublicError::Kind::coded_state) {
    return PyFutureError::coded(error.message, error.code);
  }
  const std::string_view name = boost::describe::enum_to_string(error.kind, "");
  auto kind = PyFutureError::Kind::quorvantis;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<PyFutureError::Kind>>([&](auto described) {
    if (name == described.name) kind = described.value;
  });
  return {kind, error.message};
}

}  // namespace quorvantis::python::agent
