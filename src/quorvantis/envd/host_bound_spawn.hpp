#pragma once
// Starting a daemon that must not outlive the host: the child asks the kernel for SIGKILL when the
// thread that forked it ends, so every such child is forked by one thread of our own that lives as
// long as the process. The host exiting or being killed then takes its daemons with it.

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace quorvantis::envd {

// Where the child's standard streams come from; standard error is always the null device.
struct HostBoundStreams {
  int input = -1;
  int output = -1;
};

// Starts `program` (looked up on PATH when it holds no slash) with `args`, with no blocked signals
// and SIGPIPE at its default; environment, working directory and process group are the host's.
// Returns the child's id, or the errno of the failed start (the exec's own failure included). Waits
// until the child has run the program or failed to.
std::expected<pid_t, int> spawn_host_bound(const std::string& program, const std::vector<std::string>& args,
                                           HostBoundStreams streams);

}  // namespace quorvantis::envd
