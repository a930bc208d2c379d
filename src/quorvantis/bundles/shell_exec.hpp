#pragma once
// `shell_exec` and the supervision of the processes it starts. A command runs in the foreground
// (through a background process polled to its end when the provider has one, else through
// `run_shell`) or as a background process that outlives the call on purpose. Every other started
// process belongs to its call: a guard kills it when the call ends early, even when the call was
// abandoned while the process was still starting.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/bundles/shell_output.hpp"
#include "quorvantis/bundles/shell_review.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/tools/error.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::bundles {

inline constexpr std::string_view kMissingProcessShellMessage = "ProcessShellHandle dependency is missing from ToolContext";
inline constexpr std::string_view kShellRunCancelledMessage = "agent run cancellation requested";
inline constexpr std::chrono::milliseconds kProcessPollInterval{25};

// The base shell environment of the call (its `ShellEnvironmentSnapshot`, else its runtime
// snapshot's) with the overrides on top.
context::ShellEnvironment merged_shell_environment(const tools::ToolContext& tool_context,
                                                   const std::optional<std::map<std::string, std::string>>& overrides);

// False only for a provider whose review context names the "virtual" platform.
bool foreground_process_shell_supported(const environment::EnvironmentProvider& provider);

// Kills a just-started process when dropped while armed, on a detached thread of its own so the
// drop never waits (also on a worker of the shared runtime).
class ProcessCleanupGuard {
 public:
  ProcessCleanupGuard(std::string process_id, std::shared_ptr<environment::ProcessShellProvider> provider);
  ProcessCleanupGuard(ProcessCleanupGuard&&) noexcept = default;
  ProcessCleanupGuard& operator=(ProcessCleanupGuard&&) = delete;
  ~ProcessCleanupGuard();

  void disarm() { provider_.reset(); }
  bool armed() const { return provider_ != nullptr; }

 private:
  std::string process_id_;
  std::shared_ptr<environment::ProcessShellProvider> provider_;
};

struct StartedShellProcess {
  environment::ShellProcessSnapshot snapshot;
  ProcessCleanupGuard guard;
};

// Starts the process in a task of its own, which arms the guard as soon as the start succeeds: when
// the caller goes away first, the task's unread output drops the guard and the process is killed.
boost::asio::awaitable<std::expected<StartedShellProcess, tools::ToolError>> start_process_with_cleanup_handoff(
    environment::ShellCommand command, std::shared_ptr<environment::ProcessShellProvider> provider);

using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// now + timeout, or none when that lies past the clock's range.
std::optional<std::chrono::steady_clock::time_point> process_polling_deadline(std::chrono::steady_clock::time_point now,
                                                                              std::uint64_t timeout_seconds);

// Polls the process every 25 ms until it ends, the timeout passes (killed and marked timed out with
// `kill_on_timeout`, else answered running) or the call is cancelled (killed, a cancelled error).
// The tool context must outlive the awaited call.
boost::asio::awaitable<std::expected<environment::ShellProcessSnapshot, tools::ToolError>> wait_process_polling(
    std::shared_ptr<environment::ProcessShellProvider> provider, std::string tool_name, std::string process_id,
    std::uint64_t timeout_seconds, const tools::ToolContext& tool_context, bool kill_on_timeout,
    MonotonicNow now = std::chrono::steady_clock::now);

void mark_process_timed_out(environment::ShellProcessSnapshot& snapshot, std::uint64_t timeout_seconds);
environment::ShellOutput shell_output_from_snapshot(const environment::ShellProcessSnapshot& snapshot);

// The handler of `shell_exec`.
boost::asio::awaitable<tools::ToolOutcome> shell_exec(tools::ToolContext tool_context, ShellExecArgs args);

}  // namespace quorvantis::bundles
