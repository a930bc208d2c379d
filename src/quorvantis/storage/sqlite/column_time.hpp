#pragma once
// Time columns: RFC 3339 UTC with the offset written "+00:00" and 0, 3, 6 or 9 fraction digits.
// Unlike a trailing "Z", "+" sorts below every digit and ".", so ordering these texts orders the
// instants, which the store's time orderings rely on.

#include <string>

#include "quorvantis/base/time.hpp"

namespace quorvantis::storage {

std::string format_column_time(base::Timestamp time);

}  // namespace quorvantis::storage
