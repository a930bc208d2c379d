#include "quorvantis/bundles/web/web_scrape.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/web/web_testing.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"
#include "quorvantis/transport/http_stub_testing.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;
using base::testing::ScopedEnv;
using transport::testing::stub;

// The host's scrape adapter of the tests: records the URLs, answers as scripted.
class RecordingScrapeClient : public HostScrapeClient {
 public:
  explicit RecordingScrapeClient(std::expected<ScrapeResponse, std::string> answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<std::expected<ScrapeResponse, std::string>> scrape(std::string url) override {
    urls.push_back(std::move(url));
    co_return answer_;
  }
  std::vector<std::string> urls;

 private:
  std::expected<ScrapeResponse, std::string> answer_;
};

struct ScrapeCall {
  std::shared_ptr<HostScrapeClient> client{};
  std::shared_ptr<environment::testing::ScriptedEnvironmentProvider> provider{};

  tools::ToolOutcome operator()(std::string url) const {
    WebToolSettings settings = testing::web_loopback_settings();
    settings.scrape_base_url = stub().url("");
    tools::ToolContext context = testing::web_test_context(settings);
    if (client) context.dependencies.insert(HostScrapeClientHandle{client});
    if (provider) context.dependencies.insert(EnvironmentHandle{provider});
    return async::block_on(scrape_tool()->call(std::move(context), Json{{"url", std::move(url)}}));
  }
};

std::vector<std::string> scrape_requested_paths() {
  std::vector<std::string> paths;
  for (const auto& request : stub().requests()) paths.push_back(request["path"]);
  return paths;
}

struct NoFirecrawlKey {
  ScopedEnv key{"FIRECRAWL_API_KEY", std::nullopt};
};

TEST(ScrapeTool, LocalHtmlPageConverted) {
  NoFirecrawlKey no_key;
  testing::web_script("/page", "<html><title>T &amp; U</title><h1>Title</h1><p>A &amp; B</p></html>",
                "text/html; charset=utf-8");
  const auto result = ScrapeCall{}(stub().url("/page"));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->value, (Json{{"success", true},
                                 {"url", stub().url("/page")},
                                 {"final_url", stub().url("/page")},
                                 {"title", "T & U"},
                                 {"markdown_content", "T & U\n\nTitle\n\nA & B"},
                                 {"adapter", "local_static_html"},
                                 {"truncated", false},
                                 {"total_length", 19},
                                 {"content_type", "text/html; charset=utf-8"},
                                 {"citation", {{"adapter", "local_static_html"}, {"url", stub().url("/page")}}}}));

  testing::web_script("/plain", "<title>Kept</title> <p>not converted</p>", "text/plain");
  const auto plain = ScrapeCall{}(stub().url("/plain"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->value["markdown_content"], "<title>Kept</title> <p>not converted</p>");
  EXPECT_EQ(plain->value["title"], "Kept");
}

TEST(ScrapeTool, UnsuccessfulPagesAndHandOffsAreFeedback) {
  NoFirecrawlKey no_key;
  testing::web_script("/gone", "<p>Not here</p>", "text/html", 404);
  const auto missing = ScrapeCall{}(stub().url("/gone"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), tools::ToolError::Kind::feedback);
  const std::string prefix = "scrape returned an unsuccessful response: ";
  ASSERT_TRUE(missing.error().message().starts_with(prefix)) << missing.error().message();
  const Json page = Json::parse(missing.error().message().substr(prefix.size()));
  EXPECT_EQ(page["success"], false);
  EXPECT_EQ(page["markdown_content"], "Not here");

  testing::web_script("/paper.pdf", "%PDF-1.4", "application/octet-stream");
  testing::web_script("/photo.png", "png bytes", std::nullopt);
  for (const std::string path : {"/paper.pdf", "/photo.png"}) {
    const auto result = ScrapeCall{}(stub().url(path));
    ASSERT_FALSE(result.has_value()) << path;
    const Json response = Json::parse(result.error().message().substr(prefix.size()));
    EXPECT_EQ(response["handoff"], document_handoff(stub().url(path))) << path;
    EXPECT_EQ(response["handoff"]["tool"], "download");
    EXPECT_EQ(response["markdown_content"], "");
    EXPECT_EQ(response["total_length"], 0);
    EXPECT_FALSE(response.contains("citation"));
  }
}

TEST(ScrapeTool, ByteLimitAndTextBudget) {
  NoFirecrawlKey no_key;
  stub().script("/huge",
                Json::array({{{"status", 200}, {"repeat", {{"data", std::string(1024, 'x')}, {"count", 3072}}}}}));
  const auto huge = ScrapeCall{}(stub().url("/huge"));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(),
            "response exceeds configured 2097152 byte limit. Use a narrower request, head_only=true, download, or a "
            "tool with larger streaming/storage support.");

  const std::string text(25000, 'w');
  testing::web_script("/long", text, "text/plain");
  auto provider = std::make_shared<environment::testing::ScriptedEnvironmentProvider>(
      "scripted", environment::testing::ScriptedEnvironmentProvider::Script{});
  const auto result = ScrapeCall{nullptr, provider}(stub().url("/long"));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->value["truncated"], true);
  EXPECT_EQ(result->value["total_length"], 25000);
  EXPECT_EQ(result->value["tips"],
            "Output too large (25000 chars). Full Markdown saved to `output_file_path`. Use `view` to inspect it.");
  const std::string path = result->value["output_file_path"];
  EXPECT_EQ(provider->files().read_text_now(path).value(), text);
  EXPECT_TRUE(result->value["markdown_content"].get<std::string>().ends_with(
      "\n\n... (truncated; full Markdown saved in `output_file_path`)"));
  EXPECT_LE(result->value.dump().size(), 20000u);
}

TEST(ScrapeTool, FirecrawlRequestAndAnswers) {
  ScopedEnv key("FIRECRAWL_API_KEY", " fc-key ");
  const std::string page = stub().url("/fc-page");
  struct Case {
    Json answer;
    int status;
    Json expected;  // members of the result that must hold
  };
  const Case cases[] = {
      {{{"success", true},
        {"data", {{"markdown", "# Hi"}, {"metadata", {{"title", "Hi"}, {"sourceURL", "https://e.com/final"}}}}}},
       200,
       {{"adapter", "firecrawl"},
        {"markdown_content", "# Hi"},
        {"title", "Hi"},
        {"final_url", "https://e.com/final"},
        {"total_length", 4},
        {"citation", {{"adapter", "firecrawl"}, {"url", page}}}}},
      {{{"markdown", "top level"}}, 200, {{"adapter", "firecrawl"}, {"markdown_content", "top level"}}},
      {{{"data", {{"markdown", nullptr}, {"content", "ignored"}}}},
       200,
       {{"adapter", "firecrawl"},
        {"markdown_content", ""},
        {"success", true},
        {"final_url", stub().url("/v1/scrape")}}},
      {{{"error", "Payment required"}}, 402, {{"adapter", "local_static_html"}, {"markdown_content", "local"}}},
      {{{"success", false}, {"markdown", "x"}}, 200, {{"adapter", "local_static_html"}}},
  };
  testing::web_script("/fc-page", "<p>local</p>", "text/html");
  for (const auto& c : cases) {
    stub().reset();
    testing::web_script("/fc-page", "<p>local</p>", "text/html");
    stub().script("/v1/scrape", Json::array({{{"status", c.status}, {"body", c.answer.dump()}}}));
    const auto result = ScrapeCall{}(page);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    for (const auto& [name, value] : c.expected.items()) EXPECT_EQ(result->value[name], value) << c.answer;
    const Json request = stub().requests().front();
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["target"], "/v1/scrape");
    EXPECT_EQ(request["body"], R"({"formats":["markdown"],"url":")" + page + R"("})");
    std::map<std::string, std::string> headers;
    for (const auto& header : request["headers"]) headers[header[0]] = header[1];
    EXPECT_EQ(headers["Authorization"], "Bearer fc-key");
    EXPECT_EQ(headers["User-Agent"], "quorvantis-agent-sdk/0.1");
  }
}

TEST(ScrapeTool, BlankKeyAndHostAdapter) {
  ScopedEnv key("FIRECRAWL_API_KEY", "   ");
  stub().reset();
  testing::web_script("/blank-key", "<p>x</p>", "text/html");
  ASSERT_TRUE(ScrapeCall{}(stub().url("/blank-key")).has_value());
  EXPECT_EQ(scrape_requested_paths(), std::vector<std::string>{"/blank-key"});

  ScopedEnv real_key("FIRECRAWL_API_KEY", "fc-key");
  stub().reset();
  ScrapeResponse hosted;
  hosted.success = true;
  hosted.url = "not even a URL";
  hosted.markdown_content = "from host";
  hosted.adapter = "host";
  auto client = std::make_shared<RecordingScrapeClient>(hosted);
  const auto result = ScrapeCall{client}("not even a URL");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->value["adapter"], "host");
  EXPECT_EQ(result->value["markdown_content"], "from host");
  EXPECT_FALSE(result->value.contains("title"));
  EXPECT_EQ(client->urls, std::vector<std::string>{"not even a URL"});

  const ScrapeCall failing_host{std::make_shared<RecordingScrapeClient>(std::unexpected("host down"))};
  const auto failing = failing_host("https://e.com");
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().kind(), tools::ToolError::Kind::execution);
  EXPECT_EQ(failing.error().message(), "host down");
  EXPECT_TRUE(stub().requests().empty());
}

}  // namespace
}  // namespace quorvantis::bundles
