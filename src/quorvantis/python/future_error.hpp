#pragma once
// The error handed to a Python awaitable. Its kind selects the exception class of the package's
// errors module that the caller sees; the coded kind becomes `StateError` with `with_code(code)`.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe/enum.hpp>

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

  // The exception object to raise, or null with an exception set (see `schedule_future_exception`).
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

}  // namespace quorvantis::python
