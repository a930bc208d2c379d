#pragma once
// The `fetch` tool: one web resource read for the model as text, as a short report on a binary
// resource, as an inline image, or only checked for availability.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/record.hpp"
#include "quorvantis/bundles/web/web_http.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::bundles {

// The bundle of the tools that reach outside the execution environment.
inline constexpr std::string_view kHostIoBundle = "host_io";
inline constexpr std::uint64_t kDefaultFetchMaxBytes = 2097152;

struct FetchArgs {
  std::string url;
  bool head_only = false;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("url", &FetchArgs::url).described("URL of the web resource to fetch."),
        field("head_only", &FetchArgs::head_only)
            .defaulted_in_schema()
            .described("Only check existence without downloading content."));
  }
};

// The byte limit of a fetched body: the configured inline-binary limit, at least 2 MiB.
std::uint64_t fetch_max_bytes(const tools::ToolContext& tool_context);

boost::asio::awaitable<tools::ToolOutcome> fetch(tools::ToolContext tool_context, FetchArgs args);

// The image result of a fetched body: attached as it came, or brought within the model's limits.
boost::asio::awaitable<tools::ToolOutcome> fetch_image_result(const tools::ToolContext& tool_context,
                                                              std::string_view url, const HttpResource& resource,
                                                              std::string body, std::string media_type);

tools::ToolPtr fetch_tool();

}  // namespace quorvantis::bundles
