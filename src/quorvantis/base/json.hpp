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

// While one lives on a thread, exact equality also tells 0.0 from -0.0, equal numbers written
// differently: for a caller that takes the text written for one value as the other's.
class SignedZerosApart {
 public:
  SignedZerosApart() : previous_(active_) { active_ = true; }
  ~SignedZerosApart() { active_ = previous_; }
  SignedZerosApart(const SignedZerosApart&) = delete;
  SignedZerosApart& operator=(const SignedZerosApart&) = delete;
  static bool active() { return active_; }

 private:
  static inline thread_local bool active_ = false;
  bool previous_;
};
bool exact_equal(const JsonObject& a, const JsonObject& b);

// Whether `key` holds the boolean true, as metadata flags are read: an absent key or any other value
// is false.
bool json_flag(const JsonObject& object, std::string_view key);

// The exact equality of a type that holds JSON but is neither a record nor a container (fields.hpp
// compares those itself): specialize with `static bool equal(const T&, const T&)`.
template <class T>
struct ExactEquality;

}  // namespace quorvantis::base
