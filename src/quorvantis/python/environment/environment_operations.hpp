#pragma once
// The awaitable operations of `_native.EnvironmentProvider`: each converts its arguments on the
// calling thread, starts the provider's operation of the same name on the shared runtime and
// returns the asyncio future of its result.

#include "quorvantis/environment/error.hpp"
#include "quorvantis/python/future_error.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {

// What the awaitable raises: StateError with the code "unsupported" for the unsupported kind,
// StateError with the display text for the others.
PyFutureError environment_error_to_py(const environment::EnvironmentError& error);

// Adds the 26 operation methods to the class.
TypeBuilder& add_environment_operations(TypeBuilder& builder);

}  // namespace quorvantis::python
