#pragma once
// The native failures of the agent classes as the errors of their awaitables: the overload set
// `to_future_error` the bridge maps an engine operation's error through. The engine classes each
// failure (`agent::public_error`); here its class only becomes the future error's kind. These run
// in an awaitable's task before it takes the interpreter lock, so they call no Python API.

#include "quorvantis/agent/public_error.hpp"
#include "quorvantis/python/future_error.hpp"

namespace quorvantis::python::agent {

PyFutureError to_future_error(const quorvantis::agent::PublicError& error);

// Every engine error the engine classes.
template <typename E>
  requires requires(const E& error) { quorvantis::agent::public_error(error); }
PyFutureError to_future_error(const E& error) {
  return to_future_error(quorvantis::agent::public_error(error));
}

}  // namespace quorvantis::python::agent

namespace quorvantis::python::bridge {

struct FutureErrorMapping {
  template <typename E>
  PyFutureError operator()(const E& error) const {
    // Unqualified, so the overloads declared beside their own error types (found by their
    // namespace) count as well.
    using agent::to_future_error;
    return to_future_error(error);
  }
};

}  // namespace quorvantis::python::bridge
