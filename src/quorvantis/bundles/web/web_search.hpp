#pragma once
// The `search` tool: a web query answered by the host's search adapter when it supplies one, else
// by the Brave Search API with a key from the process environment.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/bundles/web/web_http.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::bundles {

struct SearchArgs {
  std::string query;
  std::uint8_t num = 10;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("query", &SearchArgs::query).described("The search query."),
                           field("num", &SearchArgs::num).defaulted_in_schema().described("Number of results to return."));
  }
};

// What a back end is asked: the trimmed query and 1 to 20 results.
struct SearchRequest {
  std::string query;
  std::uint8_t count = 10;
  bool operator==(const SearchRequest&) const = default;
};

struct SearchResultItem {
  std::string title;
  std::string url;
  std::string description;
  std::string provider;
  std::uint64_t rank = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> published_at;
  std::optional<base::Json> citation;
};

struct SearchResponse {
  bool success = false;
  std::string query;
  std::vector<SearchResultItem> results;
  std::vector<std::string> errors;
  bool truncated = false;
  std::string provider;
};

base::Json search_response_json(const SearchResponse& response);

// A search back end the embedding host supplies; shared by concurrent calls.
class HostSearchClient {
 public:
  virtual ~HostSearchClient() = default;
  // The answer, or an error text.
  virtual boost::asio::awaitable<std::expected<SearchResponse, std::string>> search(SearchRequest request) = 0;
};

struct HostSearchClientHandle {
  static constexpr std::string_view kDependencyKey = "quorvantis_agent::bundles::web_media::HostSearchClientHandle";
  std::shared_ptr<HostSearchClient> client;
};

// The first of the environment variables that is set, valid UTF-8 and not blank, trimmed.
std::optional<std::string> first_env(std::initializer_list<std::string_view> names);

// The standard reason phrase of an HTTP status ("Unauthorized" for 401), or "" for an unknown one.
std::string_view http_reason_phrase(std::uint16_t status);

// The Brave Search API's answer, its status and body, as the search result, or the error the
// model is shown: a body that is not JSON, or an answer whose status is not 2xx.
std::expected<SearchResponse, tools::ToolError> brave_search_answer(const SearchRequest& request, std::uint16_t status,
                                                                  std::string_view body);
// The Brave back end under the web settings of the call; its reply is read under the fetch tool's
// byte limit.
boost::asio::awaitable<std::expected<SearchResponse, tools::ToolError>> brave_search(
    const SearchRequest& request, const std::string& key, const tools::ToolContext& tool_context);

// The search result within the web tools' budget: leading results that fit, the whole result in a
// scratch file. Never fails.
boost::asio::awaitable<base::Json> guard_search_result(base::Json value, const tools::ToolContext& tool_context,
                                                       std::string_view tool_name);

boost::asio::awaitable<tools::ToolOutcome> search(tools::ToolContext tool_context, SearchArgs args);

tools::ToolPtr search_tool();

}  // namespace quorvantis::bundles
