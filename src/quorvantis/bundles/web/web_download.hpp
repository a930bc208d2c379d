#pragma once
// The `download` tool: remote text files saved into the active environment under generated names,
// one URL after another. The environment writes text only, so binary bodies are refused.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::bundles {

inline constexpr std::uint64_t kDownloadMaxBytes = 10485760;
// Leading characters examined for control characters under a type that is not text.
inline constexpr std::size_t kBinarySniffChars = 256;

struct DownloadArgs {
  std::vector<std::string> urls;
  std::string save_dir;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("urls", &DownloadArgs::urls).described("List of URLs to download."),
        field("save_dir", &DownloadArgs::save_dir).described("Directory where files should be saved."));
  }
};

// `save_dir` relative to the provider's root ("\\" read as "/", separators at both ends dropped)
// joined with the file name; feedback for an empty, "." or ".." segment.
std::expected<std::string, tools::ToolError> safe_download_path(std::string_view save_dir, std::string_view file_name);

// Fetches one URL and writes its text; the entry of the result.
boost::asio::awaitable<std::expected<base::Json, tools::ToolError>> download_one(
    std::string url, std::string_view save_dir, const std::shared_ptr<environment::EnvironmentProvider>& provider,
    const tools::ToolContext& tool_context);

boost::asio::awaitable<tools::ToolOutcome> download(tools::ToolContext tool_context, DownloadArgs args);

tools::ToolPtr download_tool();

}  // namespace quorvantis::bundles
