#pragma once

#include "quorvantis/python/capi.hpp"

namespace quorvantis::python {

// The module function `sleep_echo(value, delay_ms=0)`: an awaitable that waits on the shared
// runtime and resolves to `value` converted to JSON and back.
Ref create_sleep_echo(PyObject* module);

}  // namespace quorvantis::python
