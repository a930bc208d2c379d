#pragma once
// The human decisions' conversion lives with the other shared conversions.
#include "quorvantis/python/agent/agent_conversions.hpp"
