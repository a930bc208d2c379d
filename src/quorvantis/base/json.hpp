#pragma once
// The one JSON value of the system. Objects keep their keys sorted by byte value; signed and
// unsigned 64-bit integers and floats are kept apart.

#include <nlohmann/json.hpp>

namespace quorvantis::base {

using Json = nlohmann::json;

}  // namespace quorvantis::base
