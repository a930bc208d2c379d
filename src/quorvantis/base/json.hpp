#pragma once
// The one JSON value of the system. Objects keep their keys sorted by byte value; signed and
// unsigned 64-bit integers and floats are kept apart.

#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvantis::base {

using Json = nlohmann::json;
// A free-form JSON object held as a typed member (metadata maps): keys sorted, any values.
using JsonObject = Json::object_t;

// Equality for "same record" checks: numbers of different kinds differ (1 is not 1.0), while
// integers compare by value whether stored signed or unsigned, and floats by value (0.0 == -0.0).
bool exact_equal(const Json& a, const Json& b);
bool exact_equal(const JsonObject& a, const JsonObject& b);

// Whether `key` holds the boolean true, as metadata flags are read: an absent key or any other value
// is false.
bool json_flag(const JsonObject& object, std::string_view key);

// The exact equality of a type that holds JSON but is neither a record nor a container (fields.hpp
// compares those itself): specialize with `static bool equal(const T&, const T&)`.
template <class T>
struct ExactEquality;

}  // namespace quorvantis::base
