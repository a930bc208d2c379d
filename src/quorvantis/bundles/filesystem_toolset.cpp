#include "quorvantis/bundles/filesystem_toolset.hpp"

#include "quorvantis/bundles/grep.hpp"
#include "quorvantis/bundles/list_glob.hpp"
#include "quorvantis/bundles/path_tools.hpp"
#include "quorvantis/bundles/view.hpp"
#include "quorvantis/bundles/write_edit.hpp"

namespace quorvantis::bundles {

tools::ToolsetPtr filesystem_tools() {
  auto toolset = tools::StaticToolset(std::string(kFilesystemToolsetName))
                     .with_id(std::string(kFilesystemToolsetName))
                     .with_instruction({"view", std::string(kViewGuidelines)})
                     .with_instruction({"ls", std::string(kLsGuidelines)})
                     .with_instruction({"write", std::string(kWriteGuidelines)})
                     .with_instruction({"edit", std::string(kEditGuidelines)})
                     .with_instruction({"multi_edit", std::string(kMultiEditGuidelines)})
                     .with_instruction({"glob", std::string(kGlobGuidelines)})
                     .with_instruction({"grep", std::string(kGrepGuidelines)})
                     .with_instruction({"delete", std::string(kDeleteGuidelines)})
                     .with_instruction({"resource_ref", std::string(kResourceRefGuidelines)})
                     .with_tools({view_tool(), ls_tool(), write_tool(), edit_tool(), multi_edit_tool(), glob_tool(),
                                  grep_tool(), mkdir_tool(), delete_tool(), move_tool(), copy_tool(),
                                  resource_ref_tool()});
  return std::make_shared<const tools::StaticToolset>(std::move(toolset));
}

}  // namespace quorvantis::bundles
