#pragma once
// The "shell" toolset: `shell_exec` and the five background process tools, with the one instruction
// that tells the model how to use them.

#include <string_view>

#include "quorvantis/tools/toolset.hpp"

namespace quorvantis::bundles {

inline constexpr std::string_view kShellBundle = "shell";

inline constexpr std::string_view kShellInstruction =
    "<shell-guidelines>\n"
    "Check the runtime `<environment-context><shell-execution>` context for the active shell dialect before relying "
    "on shell-specific syntax.\n"
    "\n"
    "Large outputs may be saved to stdout_file_path, stderr_file_path, or output_file_path. When a shell command "
    "needs to create scratch files itself, write them under `$TMPDIR` rather than hard-coded `/tmp/...`; local "
    "providers map `$TMPDIR` to a provider-managed, session-scoped directory that file tools can read.\n"
    "\n"
    "<background-mode>\n"
    "Set background=true for long-running commands such as builds, servers, and test suites. Completed background "
    "processes are automatically reported in context; use shell_wait only when you need results before proceeding, "
    "and use timeout_seconds=0 to poll without blocking.\n"
    "</background-mode>\n"
    "\n"
    "Avoid:\n"
    "- find/grep for searching when glob or grep tools can do the job.\n"
    "- cat/head/tail/ls to inspect files when view and ls can do the job; bounded shell readers are acceptable when "
    "view cannot handle the file size or format.\n"
    "- cd command; use the cwd parameter instead.\n"
    "</shell-guidelines>";

// Built fresh by each call.
tools::ToolsetPtr shell_tools();

}  // namespace quorvantis::bundles
