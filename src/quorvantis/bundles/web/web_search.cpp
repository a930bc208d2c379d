#include "quorvantis/bundles/web/web_search.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/helpers.hpp"
#include "quorvantis/bundles/output.hpp"
#include "quorvantis/bundles/web/web_fetch.hpp"
#include "quorvantis/bundles/web/web_results.hpp"

namespace quorvantis::bundles {

namespace {

constexpr std::string_view kSearchTool = "search";
constexpr std::string_view kSearchDescription = "Search the web for information using search APIs.";
constexpr std::string_view kBraveProvider = "brave";
constexpr std::string_view kBraveSearchPath = "/res/v1/web/search";

// A query parameter as HTML forms write it: space as "+", all but [A-Za-z0-9*._-] percent-encoded.
std::string search_form_encode(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

base::Json search_item_json(const SearchResultItem& item) {
  base::Json value = {{"title", item.title},
                      {"url", item.url},
                      {"description", item.description},
                      {"provider", item.provider},
                      {"rank", item.rank}};
  if (item.content_type) value["content_type"] = *item.content_type;
  if (item.published_at) value["published_at"] = *item.published_at;
  if (item.citation) value["citation"] = *item.citation;
  return value;
}

}  // namespace

base::Json search_response_json(const SearchResponse& response) {
  base::Json results = base::Json::array();
  for (const auto& item : response.results) results.push_back(search_item_json(item));
  base::Json value = {{"success", response.success},
                      {"query", response.query},
                      {"results", std::move(results)},
                      {"truncated", response.truncated},
                      {"provider", response.provider}};
  if (!response.errors.empty()) value["errors"] = response.errors;
  return value;
}

std::optional<std::string> first_env(std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !base::utf8_valid(value)) continue;
    const std::string_view trimmed = base::trim_white_space(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::string_view http_reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::expected<SearchResponse, tools::ToolError> brave_search_answer(const SearchRequest& request, std::uint16_t status,
                                                                  std::string_view body_text) {
  auto parsed = base::parse_json_lenient(body_text);
  if (!parsed) return std::unexpected(tool_execution_error(kSearchTool, parsed.error().message));
  base::Json body = std::move(*parsed);
  if (status < 200 || status > 299) {
    const std::string_view reason = http_reason_phrase(status);
    return std::unexpected(tool_feedback(
        kSearchTool,
        fmt::format("Brave Search returned HTTP {}{}{}: {}. Refine the query, verify API credentials, or use a "
                    "configured HostSearchClientHandle search adapter.",
                    status, reason.empty() ? "" : " ", reason, dump_tool_output(body))));
  }
  SearchResponse answer;
  answer.success = true;
  answer.query = request.query;
  answer.provider = kBraveProvider;
  const base::Json* results = nullptr;
  if (body.is_object() && body.contains("web") && body["web"].is_object() && body["web"].contains("results")) {
    results = &body["web"]["results"];
  }
  if (results && results->is_array()) {
    const std::size_t count = std::min<std::size_t>(results->size(), request.count);
    for (std::size_t i = 0; i < count; ++i) {
      const base::Json& element = (*results)[i];
      const std::uint64_t rank = i + 1;
      answer.results.push_back(SearchResultItem{web_json_text(element, "title"),
                                                web_json_text(element, "url"),
                                                web_json_text(element, "description"),
                                                std::string(kBraveProvider), rank,
                                                web_json_optional_text(element, "content_type"),
                                                web_json_optional_text(element, "age"),
                                                base::Json{{"provider", kBraveProvider}, {"rank", rank}}});
    }
    answer.truncated = results->size() > request.count;
  }
  return answer;
}

boost::asio::awaitable<std::expected<SearchResponse, tools::ToolError>> brave_search(
    const SearchRequest& request, const std::string& key, const tools::ToolContext& tool_context) {
  const WebToolSettings settings = web_tool_settings(tool_context);
  std::string_view base = settings.search_base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  WebRequest http;
  http.url = fmt::format("{}{}?q={}&count={}", base, kBraveSearchPath, search_form_encode(request.query),
                         request.count);
  http.headers = {"X-Subscription-Token: " + key, "Accept: application/json"};
  // The key must not follow a redirect to another origin.
  http.same_origin_redirects = true;
  auto response = co_await send_web_request(kSearchTool, std::move(http), settings);
  if (!response) co_return base::forward_error(std::move(response));
  auto text = co_await read_limited_body(*response, fetch_max_bytes(tool_context), tool_context, kSearchTool);
  if (!text) co_return base::forward_error(std::move(text));
  co_return brave_search_answer(request, response->status, *text);
}

boost::asio::awaitable<base::Json> guard_search_result(base::Json value, const tools::ToolContext& tool_context,
                                                       std::string_view tool_name) {
  const std::string full = dump_tool_output(value);
  const std::size_t chars = base::utf8_scalar_count(full);
  if (chars <= kWebTextResultLimit) co_return value;
  auto saved = co_await write_scratch_output(environment_provider_from_context(tool_context), std::string(tool_name),
                                             "json", full);
  const std::string notice = oversize_notice(chars, "search results", saved.has_value());
  if (!value.is_object()) {
    base::Json small = {{"note", notice}, {"truncated", true}};
    if (saved) small["output_file_path"] = *saved;
    co_return small;
  }
  std::vector<base::Json> results;
  if (const auto found = value.find("results"); found != value.end() && found->is_array()) {
    results.assign(found->begin(), found->end());
  }
  std::string old_note;
  if (const auto found = value.find("note"); found != value.end() && found->is_string()) old_note = *found;
  value["note"] = append_guidance(old_note, notice);
  value["truncated"] = true;
  value["results"] = base::Json::array();
  value["results_total"] = results.size();
  value["results_showing"] = 0;
  if (saved) value["output_file_path"] = *saved;
  if (tool_output_chars(value) > kWebTextResultLimit) {
    base::Json small = base::Json::object();
    for (const auto key : {"success", "query", "provider", "errors"}) {
      if (const auto found = value.find(key); found != value.end()) small[key] = *found;
    }
    small["truncated"] = true;
    small["note"] = notice;
    small["results_total"] = results.size();
    small["results_showing"] = 0;
    if (saved) small["output_file_path"] = *saved;
    value = std::move(small);
  }
  base::Json kept = base::Json::array();
  for (auto& result : results) {
    base::Json candidate = value;
    kept.push_back(std::move(result));
    candidate["results"] = kept;
    candidate["results_showing"] = kept.size();
    if (tool_output_chars(candidate) > kWebTextResultLimit) {
      kept.erase(kept.end() - 1);
      break;
    }
    value = std::move(candidate);
  }
  value["results"] = std::move(kept);
  value["results_showing"] = value["results"].size();
  co_return value;
}

boost::asio::awaitable<tools::ToolOutcome> search(tools::ToolContext tool_context, SearchArgs args) {
  SearchRequest request{std::string(base::trim_white_space(args.query)),
                        static_cast<std::uint8_t>(std::clamp<unsigned>(args.num, 1, 20))};
  if (request.query.empty()) {
    co_return std::unexpected(tool_feedback(kSearchTool, "query must not be empty. Provide a concise search query, or "
                                                         "skip search if there is nothing to look up."));
  }
  std::expected<SearchResponse, tools::ToolError> response;
  if (const auto handle = tool_context.dependencies.get<HostSearchClientHandle>(); handle && handle->client) {
    auto answer = co_await handle->client->search(request);
    if (!answer) co_return std::unexpected(tool_execution_error(kSearchTool, std::move(answer.error())));
    response = std::move(*answer);
  } else {
    const auto key = first_env({"BRAVE_SEARCH_API_KEY", "BRAVE_API_KEY"});
    if (!key) {
      co_return std::unexpected(tool_feedback(kSearchTool, "No search API key configured. Set BRAVE_SEARCH_API_KEY or "
                                                           "BRAVE_API_KEY, or provide a HostSearchClientHandle search "
                                                           "adapter."));
    }
    response = co_await brave_search(request, *key, tool_context);
    if (!response) co_return base::forward_error(std::move(response));
  }
  auto result = json_result(search_response_json(*response), kSearchTool);
  if (!result) co_return base::forward_error(std::move(result));
  co_return tools::ToolResult(co_await guard_search_result(std::move(result->value), tool_context, kSearchTool));
}

tools::ToolPtr search_tool() {
  return static_tool_with_metadata<SearchArgs>(std::string(kSearchTool), std::string(kSearchDescription),
                                               tool_metadata(kHostIoBundle, false, false), search);
}

}  // namespace quorvantis::bundles
