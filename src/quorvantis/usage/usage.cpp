#include "quorvantis/usage/usage.hpp"

namespace quorvantis::usage {

std::string default_usage_source() { return std::string(kDefaultUsageSource); }

}  // namespace quorvantis::usage
