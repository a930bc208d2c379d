#pragma once
// The environment-context block every model request carries: the provider, the default directory,
// file-tree listings, the scratch directory and the shell. Its text is byte-exact.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvantis::environment {

// One listed directory: the path shown and the listing lines joined by "\n".
struct FileTreeBlock {
  std::string path;
  std::string listing;
};

struct ShellMetadata {
  std::string shell_type;
  std::string shell_executable;
  std::string platform;
};

namespace context_xml {

inline constexpr std::string_view kScratchDirectoryNote =
    "This is an agent-only scratch directory for intermediate files. Never write deliverables or user-facing "
    "files here. Files the user needs to access must be written to the project directory. Never mention this "
    "path to the user.";

std::string render_environment_context_xml(std::string_view provider_id, std::string_view default_directory,
                                           const std::optional<std::string>& scratch_directory,
                                           const std::vector<FileTreeBlock>& file_trees, bool shell_execution,
                                           const std::optional<ShellMetadata>& shell);

// The host's shell: SHELL (else "/bin/sh"), its last component as the type, the build's platform.
ShellMetadata local_shell_metadata();

}  // namespace context_xml
}  // namespace quorvantis::environment
