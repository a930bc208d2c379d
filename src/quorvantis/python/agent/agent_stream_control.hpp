#pragma once
// The stream's control methods live with the session's in run_control.hpp.
#include "quorvantis/python/agent/run_control.hpp"
