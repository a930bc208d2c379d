#pragma once
// Plain file-descriptor output shared by the components that write files themselves.

#include <string_view>

namespace quorvantis::base {

// Writes all of `data`, retrying short writes and interruptions; answers 0 or errno.
int write_all(int fd, std::string_view data);

}  // namespace quorvantis::base
