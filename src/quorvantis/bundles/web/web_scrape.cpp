#include "quorvantis/bundles/web/web_scrape.hpp"

#include <limits>

#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record_codec.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/bundles/helpers.hpp"
#include "quorvantis/bundles/web/web_fetch.hpp"
#include "quorvantis/bundles/web/web_markdown.hpp"
#include "quorvantis/bundles/web/web_media_class.hpp"
#include "quorvantis/bundles/web/web_results.hpp"
#include "quorvantis/bundles/web/web_search.hpp"

QUORVANTIS_DEFINE_RECORD(quorvantis::bundles::ScrapeResponse);

namespace quorvantis::bundles {

namespace {

constexpr std::string_view kScrapeTool = "scrape";
constexpr std::string_view kScrapeDescription = "Convert websites to Markdown format for content analysis.";
constexpr std::string_view kScrapeTruncationMarker = "\n\n... (truncated; full Markdown saved in `output_file_path`)";
constexpr std::string_view kFirecrawlAdapter = "firecrawl";
constexpr std::string_view kLocalScrapeAdapter = "local_static_html";
constexpr std::string_view kFirecrawlScrapePath = "/v1/scrape";

base::Json scrape_citation(std::string_view adapter, std::string_view url) {
  return base::Json{{"adapter", adapter}, {"url", url}};
}

}  // namespace

base::Json document_handoff(std::string_view url) {
  return base::Json{{"next_step",
                     "run a document-conversion skill workflow with PyMuPDF4LLM for PDF or MarkItDown for "
                     "Office/EPUB resources"},
                    {"tool", "download"},
                    {"url", url}};
}

std::optional<ScrapeResponse> firecrawl_answer(std::string_view url, std::string_view fetched_url, std::uint16_t status,
                                               std::string_view body_text) {
  auto parsed = base::parse_json_lenient(body_text);
  if (!parsed) return std::nullopt;
  base::Json body = std::move(*parsed);
  if (status < 200 || status > 299) return std::nullopt;
  if (!body.is_object()) body = base::Json::object();
  if (const auto success = body.find("success"); success != body.end() && success->is_boolean() && !*success) {
    return std::nullopt;
  }
  const auto data_member = body.find("data");
  const base::Json data = data_member != body.end() ? *data_member : body;
  std::string markdown;
  if (data.is_object()) {
    markdown = data.contains("markdown") ? web_json_text(data, "markdown") : web_json_text(data, "content");
  }
  const base::Json metadata = data.is_object() && data.contains("metadata") ? data["metadata"] : base::Json();
  ScrapeResponse answer;
  answer.success = true;
  answer.url = std::string(url);
  answer.final_url = web_json_optional_text(metadata, "sourceURL").value_or(std::string(fetched_url));
  answer.title = web_json_optional_text(metadata, "title");
  answer.total_length = base::utf8_scalar_count(markdown);
  answer.markdown_content = std::move(markdown);
  answer.adapter = kFirecrawlAdapter;
  answer.citation = scrape_citation(kFirecrawlAdapter, url);
  return answer;
}

boost::asio::awaitable<std::optional<ScrapeResponse>> firecrawl_scrape(std::string url, std::string key,
                                                                       WebToolSettings settings) {
  if (!validate_http_url(kScrapeTool, url)) co_return std::nullopt;
  std::string_view base = settings.scrape_base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  WebRequest request;
  request.url = std::string(base) + std::string(kFirecrawlScrapePath);
  request.headers = {"Authorization: Bearer " + key, "Content-Type: application/json"};
  request.body = base::Json{{"formats", base::Json::array({"markdown"})}, {"url", url}}.dump();
  // The key must not follow a redirect to another origin.
  request.same_origin_redirects = true;
  auto response = co_await send_web_request(kScrapeTool, std::move(request), settings);
  if (!response) co_return std::nullopt;
  const tools::ToolContext no_context;
  auto text = co_await read_limited_body(*response, std::numeric_limits<std::uint64_t>::max(), no_context, kScrapeTool);
  if (!text) co_return std::nullopt;
  co_return firecrawl_answer(url, response->url.href, response->status, *text);
}

boost::asio::awaitable<std::expected<ScrapeResponse, tools::ToolError>> local_scrape(
    const tools::ToolContext& tool_context, std::string url) {
  auto resource = co_await fetch_http_resource(kScrapeTool, url, kScrapeMaxBytes, tool_context, HttpMethod::get);
  if (!resource) co_return base::forward_error(std::move(resource));
  ScrapeResponse answer;
  answer.url = url;
  answer.final_url = resource->final_url;
  answer.adapter = kLocalScrapeAdapter;
  answer.content_type = resource->content_type;
  const MediaClass media_class = classify_media(resource->content_type, url);
  if (media_class != MediaClass::text && media_class != MediaClass::unknown) {
    answer.handoff = document_handoff(url);
    co_return answer;
  }
  const std::string text = resource->body ? base::utf8_lossy(*resource->body) : std::string();
  answer.success = resource->status >= 200 && resource->status <= 399;
  answer.title = extract_title(text);
  answer.markdown_content = is_html(resource->content_type, text) ? html_to_markdown(text) : text;
  answer.total_length = base::utf8_scalar_count(answer.markdown_content);
  answer.citation = scrape_citation(kLocalScrapeAdapter, url);
  co_return answer;
}

boost::asio::awaitable<base::Json> guard_scrape_result(base::Json value, const tools::ToolContext& tool_context) {
  co_return co_await guard_text_result(std::move(value), tool_context, kScrapeTool, "md", "markdown_content",
                                       "Markdown", kScrapeTruncationMarker);
}

boost::asio::awaitable<tools::ToolOutcome> scrape(tools::ToolContext tool_context, UrlArgs args) {
  std::optional<ScrapeResponse> response;
  if (const auto handle = tool_context.dependencies.get<HostScrapeClientHandle>(); handle && handle->client) {
    auto answer = co_await handle->client->scrape(args.url);
    if (!answer) co_return std::unexpected(tool_execution_error(kScrapeTool, std::move(answer.error())));
    response = std::move(*answer);
  } else if (auto key = first_env({"FIRECRAWL_API_KEY"})) {
    response = co_await firecrawl_scrape(args.url, std::move(*key), web_tool_settings(tool_context));
  }
  if (!response) {
    auto local = co_await local_scrape(tool_context, args.url);
    if (!local) co_return base::forward_error(std::move(local));
    response = std::move(*local);
  }
  auto value = base::try_to_json(*response);
  if (!value) co_return std::unexpected(tool_execution_error(kScrapeTool, std::move(value.error())));
  auto result = json_result(std::move(*value), kScrapeTool);
  if (!result) co_return base::forward_error(std::move(result));
  co_return tools::ToolResult(co_await guard_scrape_result(std::move(result->value), tool_context));
}

tools::ToolPtr scrape_tool() {
  return static_tool_with_metadata<UrlArgs>(std::string(kScrapeTool), std::string(kScrapeDescription),
                                            tool_metadata(kHostIoBundle, false, false), scrape);
}

}  // namespace quorvantis::bundles
