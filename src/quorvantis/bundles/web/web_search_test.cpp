#include "quorvantis/bundles/web/web_search.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/output.hpp"
#include "quorvantis/bundles/web/web_results.hpp"
#include "quorvantis/bundles/web/web_testing.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"
#include "quorvantis/transport/http_stub_testing.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;
using base::testing::ScopedEnv;
using transport::testing::HttpStub;
using transport::testing::stub;

// The host's search adapter of the tests: records the requests, answers as scripted.
class RecordingSearchClient : public HostSearchClient {
 public:
  explicit RecordingSearchClient(std::expected<SearchResponse, std::string> answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<std::expected<SearchResponse, std::string>> search(SearchRequest request) override {
    requests.push_back(std::move(request));
    co_return answer_;
  }
  std::vector<SearchRequest> requests;

 private:
  std::expected<SearchResponse, std::string> answer_;
};

struct SearchCall {
  std::string base_url = stub().url("");
  std::shared_ptr<HostSearchClient> client{};
  std::shared_ptr<environment::testing::ScriptedEnvironmentProvider> provider{};
  std::optional<context::ToolRuntimeSnapshot> snapshot{};

  tools::ToolOutcome operator()(Json arguments) const {
    WebToolSettings settings = testing::web_loopback_settings();
    settings.search_base_url = base_url;
    tools::ToolContext context = testing::web_test_context(settings);
    if (snapshot) context.dependencies.insert(*snapshot);
    if (client) context.dependencies.insert(HostSearchClientHandle{client});
    if (provider) context.dependencies.insert(EnvironmentHandle{provider});
    return async::block_on(search_tool()->call(std::move(context), std::move(arguments)));
  }
};

Json brave_results(int count) {
  Json results = Json::array();
  for (int i = 1; i <= count; ++i) {
    results.push_back({{"title", fmt::format("t{}", i)}, {"url", fmt::format("https://e.com/{}", i)},
                       {"description", fmt::format("d{}", i)}});
  }
  return {{"web", {{"results", results}}}};
}

void brave_script(Json body, int status = 200) {
  stub().script("/res/v1/web/search", Json::array({{{"status", status}, {"body", body.dump()}}}));
}

// The headers of the stub's last request, by name as spelled.
std::map<std::string, std::string> search_last_headers() {
  const Json requests = stub().requests();
  std::map<std::string, std::string> headers;
  for (const auto& header : requests.back()["headers"]) headers[header[0]] = header[1];
  return headers;
}

struct SearchKeyScope {
  ScopedEnv first{"BRAVE_SEARCH_API_KEY", "key-1"};
  ScopedEnv second{"BRAVE_API_KEY", std::nullopt};
};

TEST(SearchTool, BraveRequestAsSent) {
  SearchKeyScope keys;
  stub().reset();
  brave_script(brave_results(1));
  ASSERT_TRUE(SearchCall{}({{"query", "  rust & c++ "}}).has_value());
  const Json request = stub().requests().back();
  EXPECT_EQ(request["method"], "GET");
  EXPECT_EQ(request["target"], "/res/v1/web/search?q=rust+%26+c%2B%2B&count=10");
  auto headers = search_last_headers();
  EXPECT_EQ(headers["X-Subscription-Token"], "key-1");
  EXPECT_EQ(headers["Accept"], "application/json");
  EXPECT_EQ(headers["User-Agent"], "quorvantis-agent-sdk/0.1");
}

TEST(SearchTool, BraveResultsRanksAndTruncation) {
  SearchKeyScope keys;
  struct Case {
    Json body;
    std::size_t ranks;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {brave_results(25), 10, true},
      {brave_results(3), 3, false},
      {Json{{"query", {{"original", "x"}}}}, 0, false},
  };
  for (const auto& c : cases) {
    brave_script(c.body);
    const auto result = SearchCall{}({{"query", "q"}, {"num", 10}});
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->value["success"], true);
    EXPECT_EQ(result->value["provider"], "brave");
    EXPECT_EQ(result->value["truncated"], c.truncated);
    ASSERT_EQ(result->value["results"].size(), c.ranks);
    for (std::size_t i = 0; i < c.ranks; ++i) EXPECT_EQ(result->value["results"][i]["rank"], i + 1);
  }
}

TEST(SearchTool, BraveItemFields) {
  SearchKeyScope keys;
  brave_script({{"web",
                 {{"results", Json::array({{{"title", "T"}, {"url", "https://e.com"}, {"age", "2 days ago"}},
                                           "not an object"})}}}});
  const auto result = SearchCall{}({{"query", "q"}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->value, (Json{{"success", true},
                                 {"query", "q"},
                                 {"provider", "brave"},
                                 {"truncated", false},
                                 {"results", Json::array({{{"title", "T"},
                                                           {"url", "https://e.com"},
                                                           {"description", ""},
                                                           {"provider", "brave"},
                                                           {"rank", 1},
                                                           {"published_at", "2 days ago"},
                                                           {"citation", {{"provider", "brave"}, {"rank", 1}}}},
                                                          {{"title", ""},
                                                           {"url", ""},
                                                           {"description", ""},
                                                           {"provider", "brave"},
                                                           {"rank", 2},
                                                           {"citation", {{"provider", "brave"}, {"rank", 2}}}}})}}));
}

TEST(SearchTool, BraveErrorStatuses) {
  SearchKeyScope keys;
  brave_script({{"error", {{"code", "SUBSCRIPTION_TOKEN_INVALID"}}}}, 401);
  const auto unauthorized = SearchCall{}({{"query", "q"}});
  ASSERT_FALSE(unauthorized.has_value());
  EXPECT_EQ(unauthorized.error().kind(), tools::ToolError::Kind::feedback);
  EXPECT_EQ(unauthorized.error().message(),
            "Brave Search returned HTTP 401 Unauthorized: {\"error\":{\"code\":\"SUBSCRIPTION_TOKEN_INVALID\"}}. Refine "
            "the query, verify API credentials, or use a configured HostSearchClientHandle search adapter.");
  stub().script("/res/v1/web/search", Json::array({{{"status", 500}, {"body", "<html>oops</html>"}}}));
  const auto broken = SearchCall{}({{"query", "q"}});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), tools::ToolError::Kind::execution);
  // A reply nested past 128 levels is refused like any body that is not JSON.
  const std::string deep = std::string(70'000, '[') + std::string(70'000, ']');
  stub().script("/res/v1/web/search", Json::array({{{"status", 200}, {"body", deep}}}));
  const auto nested = SearchCall{}({{"query", "q"}});
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().kind(), tools::ToolError::Kind::execution);
  EXPECT_NE(nested.error().message().find("recursion limit exceeded"), std::string::npos) << nested.error().message();
}

// A Brave reply of exactly `size` bytes: valid JSON with three results and padding.
std::string brave_reply_of(std::size_t size) {
  Json body = brave_results(3);
  body["pad"] = "";
  const std::size_t bare = body.dump().size();
  body["pad"] = std::string(size - bare, 'p');
  return body.dump();
}

TEST(SearchTool, BraveReplyIsReadUnderTheFetchByteLimit) {
  SearchKeyScope keys;
  constexpr std::size_t kLimit = 2097152;
  constexpr std::size_t kRaised = 3000000;
  const auto refusal = [](std::size_t limit) {
    return fmt::format("response exceeds configured {} byte limit. Use a narrower request, head_only=true, "
                       "download, or a tool with larger streaming/storage support.",
                       limit);
  };
  // The reply as the stub sends it: with its length declared, or streamed in two chunks without.
  const auto declared = [](std::string body, int status) { return Json{{"status", status}, {"body", body}}; };
  const auto streamed = [](std::string body, int status) {
    const std::string head = body.substr(0, body.size() / 2);
    const std::string tail = body.substr(body.size() / 2);
    return Json{{"status", status}, {"chunks", Json::array({{{"data", head}}, {{"data", tail}}})}};
  };
  struct Case {
    std::string name;
    std::size_t size;
    int status;
    std::optional<std::uint64_t> configured;  // fetch_max_inline_binary_bytes
    std::optional<std::size_t> refused_at;    // the limit named, when refused
  };
  const Case cases[] = {
      {"exactly the limit", kLimit, 200, std::nullopt, std::nullopt},
      {"one byte over", kLimit + 1, 200, std::nullopt, kLimit},
      {"over, with an error status", kLimit + 1, 401, std::nullopt, kLimit},
      {"a smaller configured limit keeps the floor", kLimit + 1, 200, 1000, kLimit},
      {"within a raised limit", kLimit + 1, 200, kRaised, std::nullopt},
      {"over a raised limit", kRaised + 1, 200, kRaised, kRaised},
  };
  for (const auto& c : cases) {
    const std::string body = brave_reply_of(c.size);
    for (const auto& [form, answer] : {std::pair{"declared", declared(body, c.status)},
                                       std::pair{"streamed", streamed(body, c.status)}}) {
      SCOPED_TRACE(c.name + ", " + form);
      stub().script("/res/v1/web/search", Json::array({answer}));
      SearchCall call;
      if (c.configured) {
        call.snapshot = context::ToolRuntimeSnapshot{};
        call.snapshot->tool_config.fetch_max_inline_binary_bytes = *c.configured;
      }
      const auto result = call({{"query", "q"}});
      if (c.refused_at) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), tools::ToolError::Kind::feedback);
        EXPECT_EQ(result.error().tool_name(), "search");
        EXPECT_EQ(result.error().message(), refusal(*c.refused_at));
      } else {
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->value["results"].size(), 3u);
      }
    }
  }
}

TEST(SearchTool, KeyFollowsOnlySameOriginRedirects) {
  SearchKeyScope keys;
  HttpStub other;
  stub().script("/res/v1/web/search",
                Json::array({{{"status", 307},
                              {"headers", Json::array({Json::array({"Location", other.url("/res/v1/web/search")})})},
                              {"body", "{}"}}}));
  const auto elsewhere = SearchCall{}({{"query", "q"}});
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_TRUE(elsewhere.error().message().starts_with("Brave Search returned HTTP 307 Temporary Redirect: {}."));
  EXPECT_TRUE(other.requests().empty());

  stub().script("/res/v1/web/search",
                Json::array({{{"status", 307},
                              {"headers", Json::array({Json::array({"Location", "/moved/search?q=q&count=10"})})},
                              {"body", "{}"}}}));
  stub().script("/moved/search", Json::array({{{"status", 200}, {"body", brave_results(2).dump()}}}));
  const auto moved = SearchCall{}({{"query", "q"}});
  ASSERT_TRUE(moved.has_value()) << moved.error().display();
  EXPECT_EQ(moved->value["results"].size(), 2u);
  EXPECT_EQ(search_last_headers()["X-Subscription-Token"], "key-1");
}

TEST(SearchTool, CountsAndQueriesReachingTheAdapter) {
  SearchResponse answer{true, "q", {}, {}, false, "host"};
  auto client = std::make_shared<RecordingSearchClient>(answer);
  SearchCall call;
  call.client = client;
  ASSERT_TRUE(call({{"query", "a"}, {"num", 0}}).has_value());
  ASSERT_TRUE(call({{"query", "b"}, {"num", 50}}).has_value());
  ASSERT_TRUE(call({{"query", " c "}}).has_value());
  EXPECT_EQ(client->requests, (std::vector<SearchRequest>{{"a", 1}, {"b", 20}, {"c", 10}}));
  const auto too_many = call({{"query", "d"}, {"num", 300}});
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind(), tools::ToolError::Kind::invalid_arguments);
  const auto blank = call({{"query", "   "}});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(),
            "query must not be empty. Provide a concise search query, or skip search if there is nothing to look up.");
  EXPECT_EQ(client->requests.size(), 3u);
}

TEST(SearchTool, AdapterAloneIsAsked) {
  SearchKeyScope keys;
  stub().reset();
  SearchCall call;
  call.client = std::make_shared<RecordingSearchClient>(std::unexpected(std::string("adapter down")));
  const auto failed = call({{"query", "q"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), tools::ToolError::Kind::execution);
  EXPECT_EQ(failed.error().message(), "adapter down");
  EXPECT_TRUE(stub().requests().empty());

  call.client = std::make_shared<RecordingSearchClient>(SearchResponse{false, "q", {}, {"quota"}, false, "host"});
  const auto quota = call({{"query", "q"}});
  ASSERT_FALSE(quota.has_value());
  EXPECT_EQ(quota.error().kind(), tools::ToolError::Kind::feedback);
  EXPECT_EQ(quota.error().message(), "quota");
}

TEST(SearchTool, KeysFromTheEnvironment) {
  brave_script(brave_results(1));
  {
    ScopedEnv blank("BRAVE_SEARCH_API_KEY", "   ");
    ScopedEnv second("BRAVE_API_KEY", "  key-2 ");
    ASSERT_TRUE(SearchCall{}({{"query", "q"}}).has_value());
    EXPECT_EQ(search_last_headers()["X-Subscription-Token"], "key-2");
  }
  ScopedEnv none_first("BRAVE_SEARCH_API_KEY", std::nullopt);
  ScopedEnv none_second("BRAVE_API_KEY", std::nullopt);
  const auto missing = SearchCall{}({{"query", "q"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "No search API key configured. Set BRAVE_SEARCH_API_KEY or BRAVE_API_KEY, or provide a "
            "HostSearchClientHandle search adapter.");
}

Json search_guard(Json value, std::shared_ptr<environment::testing::ScriptedEnvironmentProvider> provider) {
  tools::ToolContext context;
  if (provider) context.dependencies.insert(EnvironmentHandle{provider});
  return async::block_on(guard_search_result(std::move(value), context, "search"));
}

Json search_value_of(std::size_t results, std::size_t description_chars) {
  SearchResponse response{true, "q", {}, {}, false, "brave"};
  for (std::size_t i = 1; i <= results; ++i) {
    response.results.push_back({"t", "u", std::string(description_chars, 'd'), "brave", i, {}, {}, {}});
  }
  return search_response_json(response);
}

TEST(SearchTool, GuardKeepsLeadingResultsThatFit) {
  const Json small = search_value_of(10, 100);
  EXPECT_EQ(search_guard(small, nullptr), small);

  auto provider = std::make_shared<environment::testing::ScriptedEnvironmentProvider>(
      "scripted", environment::testing::ScriptedEnvironmentProvider::Script{});
  const Json large = search_value_of(30, 1500);
  const std::size_t chars = tool_output_chars(large);
  const Json guarded = search_guard(large, provider);
  EXPECT_LE(tool_output_chars(guarded), kWebTextResultLimit);
  EXPECT_EQ(guarded["truncated"], true);
  EXPECT_EQ(guarded["results_total"], 30);
  const std::size_t showing = guarded["results_showing"];
  EXPECT_EQ(guarded["results"].size(), showing);
  EXPECT_GT(showing, 0u);
  for (std::size_t i = 0; i < showing; ++i) EXPECT_EQ(guarded["results"][i], large["results"][i]);
  // One more result would not have fitted.
  Json one_more = guarded;
  one_more["results"].push_back(large["results"][showing]);
  one_more["results_showing"] = showing + 1;
  EXPECT_GT(tool_output_chars(one_more), kWebTextResultLimit);
  EXPECT_EQ(guarded["note"], fmt::format("Output too large ({} chars). Full search results saved to "
                                         "`output_file_path`. Use `view` to inspect it.",
                                         chars));
  EXPECT_EQ(provider->files().read_text_now(guarded["output_file_path"].get<std::string>()).value(),
            dump_tool_output(large));
}

TEST(SearchTool, GuardFallsBackToTheSmallObject) {
  Json value = search_value_of(3, 10);
  value["padding"] = std::string(kWebTextResultLimit, 'p');
  value["note"] = "earlier";
  const Json guarded = search_guard(value, nullptr);
  EXPECT_FALSE(guarded.contains("padding"));
  EXPECT_FALSE(guarded.contains("output_file_path"));
  EXPECT_EQ(guarded["results_total"], 3);
  EXPECT_EQ(guarded["results_showing"], 3);
  EXPECT_EQ(guarded["results"], value["results"]);
  EXPECT_EQ(guarded["query"], "q");
  EXPECT_EQ(guarded["note"], fmt::format("Output too large ({} chars). Failed to save full search results; showing "
                                         "a bounded preview.",
                                         tool_output_chars(value)));
}

}  // namespace
}  // namespace quorvantis::bundles
