#pragma once
// The `scrape` tool: a web page's readable text as Markdown, from the host's scrape adapter when it
// supplies one, else from the Firecrawl service when a key is set, else from the page itself through
// the local HTML converter.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/bundles/web/web_http.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::bundles {

inline constexpr std::uint64_t kScrapeMaxBytes = 2097152;

struct UrlArgs {
  std::string url;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("url", &UrlArgs::url).described("URL of the resource."));
  }
};

struct ScrapeResponse {
  bool success = false;
  std::string url;
  std::string final_url;
  std::optional<std::string> title;
  std::string markdown_content;
  std::string adapter;
  bool truncated = false;
  std::uint64_t total_length = 0;
  std::optional<std::string> content_type;
  std::optional<base::Json> citation;
  std::optional<base::Json> handoff;
  bool operator==(const ScrapeResponse&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = ScrapeResponse;
    return std::make_tuple(field("success", &R::success), field("url", &R::url), field("final_url", &R::final_url),
                           field("title", &R::title), field("markdown_content", &R::markdown_content),
                           field("adapter", &R::adapter), field("truncated", &R::truncated),
                           field("total_length", &R::total_length), field("content_type", &R::content_type),
                           field("citation", &R::citation), field("handoff", &R::handoff));
  }
};

// A scrape back end the embedding host supplies; shared by concurrent calls.
class HostScrapeClient {
 public:
  virtual ~HostScrapeClient() = default;
  // The page for the URL exactly as the model gave it, or an error text.
  virtual boost::asio::awaitable<std::expected<ScrapeResponse, std::string>> scrape(std::string url) = 0;
};

struct HostScrapeClientHandle {
  static constexpr std::string_view kDependencyKey = "quorvantis_agent::bundles::web_media::HostScrapeClientHandle";
  std::shared_ptr<HostScrapeClient> client;
};

// Where a document goes instead: {"next_step", "tool": "download", "url"}.
base::Json document_handoff(std::string_view url);

// The Firecrawl service's answer for `url`, its status and body, as the page; `fetched_url` is where
// the request ended. None when the answer is not JSON, its status is not 2xx or it reports failure.
std::optional<ScrapeResponse> firecrawl_answer(std::string_view url, std::string_view fetched_url, std::uint16_t status,
                                               std::string_view body);
// The Firecrawl service's page; none on any failure, which the handler drops.
boost::asio::awaitable<std::optional<ScrapeResponse>> firecrawl_scrape(std::string url, std::string key,
                                                                       WebToolSettings settings);

// The page fetched and converted here; documents and media get the hand-off instead of text.
boost::asio::awaitable<std::expected<ScrapeResponse, tools::ToolError>> local_scrape(
    const tools::ToolContext& tool_context, std::string url);

// The scrape result within the web tools' text budget, the full Markdown in a scratch file.
boost::asio::awaitable<base::Json> guard_scrape_result(base::Json value, const tools::ToolContext& tool_context);

boost::asio::awaitable<tools::ToolOutcome> scrape(tools::ToolContext tool_context, UrlArgs args);

tools::ToolPtr scrape_tool();

}  // namespace quorvantis::bundles

QUORVANTIS_DECLARE_RECORD(quorvantis::bundles::ScrapeResponse);
