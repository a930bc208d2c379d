#include "quorvantis/bundles/shell_toolset.hpp"

#include <array>

#include "quorvantis/bundles/helpers.hpp"
#include "quorvantis/bundles/shell_exec.hpp"
#include "quorvantis/bundles/shell_process_tools.hpp"
#include "quorvantis/context/context_handle.hpp"

namespace quorvantis::bundles {

namespace {

// Every shell tool reads the usage context and gets the call's shell environment.
base::JsonObject shell_tool_metadata(bool approval_required) {
  constexpr std::array<std::string_view, 1> kShellContextCapabilities{context::kUsageCapability};
  auto requirements = default_tool_requirements().with_context_capabilities(kShellContextCapabilities);
  requirements.shell_environment = true;
  return tool_metadata_with_dependencies(kShellBundle, false, approval_required, requirements);
}

}  // namespace

tools::ToolsetPtr shell_tools() {
  std::vector<tools::ToolPtr> tools{
      static_sequential_tool_with_metadata<ShellExecArgs>(
          std::string(kShellExecTool),
          "Run a provider-scoped shell command. Set background=true for a durable background handle.",
          shell_tool_metadata(true), shell_exec),
      static_sequential_tool_with_metadata<ShellWaitArgs>(std::string(kShellWaitTool),
                                                          "Wait for or poll a background shell process.",
                                                          shell_tool_metadata(false), shell_wait),
      static_tool_with_metadata<tools::EmptyToolArgs>(std::string(kShellStatusTool),
                                                      "List background shell process status.",
                                                      shell_tool_metadata(false), shell_status),
      static_sequential_tool_with_metadata<ShellInputArgs>(std::string(kShellInputTool),
                                                           "Write text to a background process stdin.",
                                                           shell_tool_metadata(false), shell_input),
      static_sequential_tool_with_metadata<ShellSignalArgs>(std::string(kShellSignalTool),
                                                            "Send a Unix signal to a background process.",
                                                            shell_tool_metadata(false), shell_signal),
      static_sequential_tool_with_metadata<ProcessIdArgs>(std::string(kShellKillTool),
                                                          "Terminate and clean up a background shell process.",
                                                          shell_tool_metadata(false), shell_kill),
  };
  return std::make_shared<const tools::StaticToolset>(
      tools::StaticToolset(std::string(kShellBundle))
          .with_id(std::string(kShellBundle))
          .with_instruction(tools::ToolInstruction(std::string(kShellBundle), std::string(kShellInstruction)))
          .with_tools(std::move(tools)));
}

}  // namespace quorvantis::bundles
