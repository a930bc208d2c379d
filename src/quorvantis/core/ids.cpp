#include "quorvantis/core/ids.hpp"

#include "quorvantis/base/uuid.hpp"

namespace quorvantis::core {

std::string fresh_text(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 36);
  out += prefix;
  out += base::uuid_v4();
  return out;
}

}  // namespace quorvantis::core
