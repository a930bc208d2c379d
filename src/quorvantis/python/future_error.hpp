#pragma once
// The error handed to a Python awaitable. Its kind selects the exception class of the package's
// errors module that the caller sees; the coded kind becomes `StateError` with `with_code(code)`.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/describe/enum.hpp>

#include "quorvantis/agent/public_error.hpp"
#include "quorvantis/python/capi.hpp"

namespace quorvantis::python {

class PyFutureError {
 public:
  enum class Kind : std::uint8_t { quorvantis, agent, model, tool, output, cancelled, stream, state, coded_state };
  BOOST_DESCRIBE_NESTED_ENUM(Kind, quorvantis, agent, model, tool, output, cancelled, stream, state, coded_state)

  PyFutureError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static PyFutureError coded(std::string message, std::string code) {
    PyFutureError error(Kind::coded_state, std::move(message));
    error.code_ = std::move(code);
    return error;
  }
  // A Python exception as the generic kind: "Qualname: str(exception)". The lock must be held.
  static PyFutureError from_exception(PyObject* exception);
  // The same for the exception being raised, which is cleared.
  static PyFutureError from_current_exception();

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& code() const { return code_; }
  // The name looked up in `quorvantis.errors`.
  std::string_view class_name() const;

  // The exception object to raise, or null with an exception set.
  Ref to_exception() const;

 private:
  Kind kind_;
  std::string message_;
  std::string code_;
};

// The exception being raised as an owned object (normalised), clearing it; null when none is set.
Ref fetch_exception();
// Raises `exception` (owned) again.
void restore_exception(Ref exception);

// An engine failure as its awaitable's error: the engine classes it (`agent::public_error`), and its
// class only becomes the kind here. These run in an awaitable's task before it takes the lock, so
// they call no Python API.
PyFutureError to_future_error(const quorvantis::agent::PublicError& error);

// Every engine error the engine classes.
template <typename E>
  requires requires(const E& error) { quorvantis::agent::public_error(error); }
PyFutureError to_future_error(const E& error) {
  return to_future_error(quorvantis::agent::public_error(error));
}

}  // namespace quorvantis::python

namespace quorvantis::python::bridge {

// The bridge's mapping of an operation's error, declared ahead in bridge.hpp.
struct FutureErrorMapping {
  template <typename E>
  PyFutureError operator()(const E& error) const {
    // Unqualified, so the overloads declared beside their own error types (found by their
    // namespace) count as well.
    using python::to_future_error;
    return to_future_error(error);
  }
};

}  // namespace quorvantis::python::bridge
