#include "quorvantis/python/agent/error_mapping.hpp"

#include <utility>

namespace quorvantis::python::agent {

PyFutureError to_future_error(const quorvantis::agent::PublicError& error) {
  using Public = quorvantis::agent::PublicError::Kind;
  using Py = PyFutureError::Kind;
  switch (error.kind) {
    case Public::coded_state:
      return PyFutureError::coded(error.message, error.code);
    case Public::generic:
      return {Py::quorvantis, error.message};
    case Public::agent:
      return {Py::agent, error.message};
    case Public::model:
      return {Py::model, error.message};
    case Public::tool:
      return {Py::tool, error.message};
    case Public::output:
      return {Py::output, error.message};
    case Public::cancelled:
      return {Py::cancelled, error.message};
    case Public::stream:
      return {Py::stream, error.message};
    case Public::state:
      break;
  }
  return {Py::state, error.message};
}

}  // namespace quorvantis::python::agent
