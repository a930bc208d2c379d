#pragma once
// The tools through which the model manages background processes started by `shell_exec`: wait for
// or poll one, list them all, write to one's stdin, signal it, kill it. Each is one operation of the
// attached process shell; the answers are cut and guarded like every shell result.

#include <cstdint>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/record.hpp"
#include "quorvantis/tools/tool.hpp"
#include "quorvantis/tools/typed_tool.hpp"

namespace quorvantis::bundles {

inline constexpr std::string_view kShellWaitTool = "shell_wait";
inline constexpr std::string_view kShellStatusTool = "shell_status";
inline constexpr std::string_view kShellInputTool = "shell_input";
inline constexpr std::string_view kShellSignalTool = "shell_signal";
inline constexpr std::string_view kShellKillTool = "shell_kill";
inline constexpr std::string_view kShellStatusScratchLabel = "shell-status";

struct ProcessIdArgs {
  std::string process_id;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("process_id", &ProcessIdArgs::process_id).described("Process ID of the background process."));
  }
};

struct ShellWaitArgs {
  std::string process_id;
  std::uint64_t timeout_seconds = 180;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("process_id", &ShellWaitArgs::process_id).described("Process ID returned by shell with background=true."),
        field("timeout_seconds", &ShellWaitArgs::timeout_seconds)
            .defaulted_in_schema()
            .described("Maximum seconds to wait. 0 means poll."));
  }
};

struct ShellInputArgs {
  std::string process_id;
  std::string text;
  bool close_stdin = false;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("process_id", &ShellInputArgs::process_id).described("Process ID of the background process."),
        field("text", &ShellInputArgs::text)
            .described("Text to write to stdin. A trailing newline is added automatically."),
        field("close_stdin", &ShellInputArgs::close_stdin).defaulted_in_schema().described("Close stdin after writing."));
  }
};

struct ShellSignalArgs {
  std::string process_id;
  std::int32_t signal = 0;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("process_id", &ShellSignalArgs::process_id).described("Process ID of the background process."),
        field("signal", &ShellSignalArgs::signal).described("Signal number to send."));
  }
};

// The handlers. `shell_wait` never kills a process for its timeout; it answers the running snapshot.
boost::asio::awaitable<tools::ToolOutcome> shell_wait(tools::ToolContext tool_context, ShellWaitArgs args);
// Every snapshot's streams cut to the per-stream limit and the whole answer guarded, so that a long
// list of finished processes cannot outgrow the model's context.
boost::asio::awaitable<tools::ToolOutcome> shell_status(tools::ToolContext tool_context, tools::EmptyToolArgs args);
boost::asio::awaitable<tools::ToolOutcome> shell_input(tools::ToolContext tool_context, ShellInputArgs args);
boost::asio::awaitable<tools::ToolOutcome> shell_signal(tools::ToolContext tool_context, ShellSignalArgs args);
boost::asio::awaitable<tools::ToolOutcome> shell_kill(tools::ToolContext tool_context, ProcessIdArgs args);

}  // namespace quorvantis::bundles
