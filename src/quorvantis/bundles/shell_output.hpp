#pragma once
// Keeping shell answers within the model's budget. Each stream is cut to the configured number of
// characters around a marker, its full text saved to a scratch log the model can `view`; the whole
// result is then held to the result budget, saved to a scratch JSON file when it is over, and
// shrunk (to a minimal preview when shrinking the streams is not enough).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/environment/types.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::bundles {

inline constexpr std::uint64_t kShellResultMinimumBudget = 20000;
inline constexpr std::string_view kShellExecScratchLabel = "shell-exec";
inline constexpr std::string_view kShellProcessScratchLabel = "shell-process";
inline constexpr std::string_view kShellStreamUnavailableMarker = "...(middle truncated; full output unavailable)...";

struct ShellExecArgs {
  std::string command;
  std::uint64_t timeout_seconds = 180;
  std::optional<std::map<std::string, std::string>> environment;
  std::optional<std::string> cwd;
  bool background = false;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using A = ShellExecArgs;
    return std::make_tuple(
        field("command", &A::command).described("The shell command to execute."),
        field("timeout_seconds", &A::timeout_seconds).defaulted_in_schema().described("Maximum execution time in seconds."),
        field("environment", &A::environment).described("Environment variables to set for the command."),
        field("cwd", &A::cwd).described("Working directory relative or absolute path."),
        field("background", &A::background)
            .defaulted_in_schema()
            .described("Run command in background and return a process handle when supported."));
  }
};

// The per-stream limit in characters: the call's configured one, else the configuration default.
std::uint64_t shell_output_truncate_limit(const tools::ToolContext& tool_context);
// Stops counting one character past the limit.
bool shell_output_exceeds_limit(std::string_view text, std::uint64_t limit);
// The first ceil(limit / 2) characters, a line feed, the marker, a line feed and the last
// floor(limit / 2) characters; for texts longer than the limit.
std::string shell_output_preview(std::string_view text, std::uint64_t limit, std::string_view marker);

struct ShellStreamCut {
  std::string text;
  // The scratch log holding the whole stream, when it was cut and saved.
  std::optional<std::string> file_path;
};

// A stream over the limit is saved to "{stream}-{32 hex digits}.log" and previewed around a marker
// naming the result key of that path. Without a provider, or when the write fails, the marker says
// the full output is unavailable.
boost::asio::awaitable<ShellStreamCut> truncate_shell_output(std::shared_ptr<environment::EnvironmentProvider> provider,
                                                             std::string stream_name, std::string text,
                                                             std::uint64_t limit);

// The foreground answer of `shell_exec`. "environment" holds only the variables the call itself
// set: the merged map carries the host's values (tokens among them), which stay out of the
// transcript.
boost::asio::awaitable<tools::ToolResult> shell_exec_output_result(
    environment::ShellOutput output, const tools::ToolContext& tool_context,
    std::shared_ptr<environment::EnvironmentProvider> provider, ShellExecArgs args);

// The snapshot as the process tools answer it, each stream cut to `limit`.
boost::asio::awaitable<base::Json> process_snapshot_json(std::shared_ptr<environment::EnvironmentProvider> provider,
                                                         environment::ShellProcessSnapshot snapshot,
                                                         std::uint64_t limit);
// The guarded answer for one process, with the attached environment (if any) for scratch files.
boost::asio::awaitable<tools::ToolResult> process_result(const tools::ToolContext& tool_context,
                                                         environment::ShellProcessSnapshot snapshot);

// Holds a result to max(limit, 20000) characters of compact JSON; an oversized one is saved under
// the label, marked "truncated" with a hint, its streams shrunk, and if that is not enough replaced
// by the minimal preview. The tool context must outlive the awaited call.
boost::asio::awaitable<base::Json> guard_shell_result(std::shared_ptr<environment::EnvironmentProvider> provider,
                                                      const tools::ToolContext& tool_context, std::string label,
                                                      base::Json value);
base::Json minimal_shell_preview(const base::Json& object, const std::optional<std::string>& output_file_path,
                                 std::string_view hint);

}  // namespace quorvantis::bundles
