#pragma once
// The cancellation-completion guard lives in the async component; the stream's finish still names it here.

#include "quorvantis/async/unabandoned_task.hpp"

namespace quorvantis::python::agent {

using async::run_unless_given_up;

}  // namespace quorvantis::python::agent
