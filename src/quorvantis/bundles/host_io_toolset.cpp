#include "quorvantis/bundles/host_io_toolset.hpp"

#include "quorvantis/bundles/context_tools.hpp"
#include "quorvantis/bundles/filesystem_toolset.hpp"
#include "quorvantis/bundles/shell_toolset.hpp"
#include "quorvantis/bundles/task_tools.hpp"
#include "quorvantis/bundles/web/web_download.hpp"
#include "quorvantis/bundles/web/web_fetch.hpp"
#include "quorvantis/bundles/web/web_read_media.hpp"
#include "quorvantis/bundles/web/web_scrape.hpp"
#include "quorvantis/bundles/web/web_search.hpp"

namespace quorvantis::bundles {

tools::ToolsetPtr host_io_tools() {
  const std::string name(kHostIoBundle);
  return std::make_shared<const tools::StaticToolset>(
      tools::StaticToolset(name)
          .with_id(name)
          .with_instruction(tools::ToolInstruction("search", std::string(kSearchGuidelines)))
          .with_instruction(tools::ToolInstruction("fetch", std::string(kFetchGuidelines)))
          .with_instruction(tools::ToolInstruction("scrape", std::string(kScrapeGuidelines)))
          .with_instruction(tools::ToolInstruction("download", std::string(kDownloadGuidelines)))
          .with_instruction(tools::ToolInstruction("read_media", std::string(kReadMediaGuidelines)))
          .with_tools({search_tool(), fetch_tool(), scrape_tool(), download_tool(), read_media_tool()}));
}

std::vector<tools::ToolsetPtr> core_toolsets() {
  return {filesystem_tools(), shell_tools(), task_tools(), context_tools(), host_io_tools()};
}

std::vector<tools::ToolsetPtr> environment_toolsets() { return {filesystem_tools(), shell_tools()}; }

}  // namespace quorvantis::bundles
