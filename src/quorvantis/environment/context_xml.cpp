#include "quorvantis/environment/context_xml.hpp"

#include <filesystem>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/core/xml.hpp"
#include "quorvantis/environment/shell.hpp"

namespace quorvantis::environment::context_xml {

std::string render_environment_context_xml(std::string_view provider_id, std::string_view default_directory,
                                           const std::optional<std::string>& scratch_directory,
                                           const std::vector<FileTreeBlock>& file_trees, bool shell_execution,
                                           const std::optional<ShellMetadata>& shell) {
  core::XmlWriter w;
  w.open("environment-context");
  w.open("file-system");
  w.text_element_attrs("provider-id", {}, provider_id);
  w.text_element_attrs("default-directory", {}, default_directory);
  w.open("file-trees");
  for (const auto& block : file_trees) {
    if (block.listing.empty()) continue;
    w.text_block_element_attrs("directory", {{"path", block.path}}, block.listing);
  }
  w.close("file-trees");
  if (scratch_directory) {
    w.text_element_attrs("scratch-directory", {}, *scratch_directory);
    w.text_element_attrs("scratch-directory-note", {}, kScratchDirectoryNote);
  }
  w.close("file-system");
  if (shell_execution) {
    w.open("shell-execution");
    if (shell) {
      w.text_element_attrs("platform", {}, shell->platform);
      w.text_element_attrs("shell-type", {}, shell->shell_type);
      w.text_element_attrs("shell-executable", {}, shell->shell_executable);
    }
    w.close("shell-execution");
  }
  w.close("environment-context");
  return std::move(w).finish();
}

ShellMetadata local_shell_metadata() {
  ShellMetadata out;
  out.shell_executable = shell::local_shell_executable();
  const std::string name = std::filesystem::path(out.shell_executable).filename().native();
  out.shell_type = name.empty() ? "sh" : base::utf8_lossy(name);
  out.platform = std::string(shell::platform_name());
  return out;
}

}  // namespace quorvantis::environment::context_xml
