#include "quorvantis/storage/sqlite/column_time.hpp"

namespace quorvantis::storage {

std::string format_column_time(base::Timestamp time) {
  std::string out;
  out.reserve(32);
  base::append_rfc3339(out, time);
  out.pop_back();  // the "Z"
  out += "+00:00";
  return out;
}

}  // namespace quorvantis::storage
