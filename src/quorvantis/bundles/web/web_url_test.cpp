#include "quorvantis/bundles/web/web_url.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/bundles/web/web_testing.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;

// Node's WHATWG URL parser reads each input: its href, or null where it refuses the URL.
Json node_url_hrefs(const std::vector<std::string>& inputs) {
  base::testing::ScratchDir scratch("web_url_oracle");
  const auto input_path = scratch.path() / "inputs.json";
  std::ofstream(input_path) << Json(inputs).dump();
  const std::string command = fmt::format(
      "'{}' -e 'const inputs = JSON.parse(require(\"fs\").readFileSync(process.argv[1], \"utf8\"));"
      "console.log(JSON.stringify(inputs.map(u => {{ try {{ return new URL(u).href; }} catch {{ return null; }} }})));' "
      "'{}'",
      QUORVANTIS_TEST_NODE, input_path.string());
  return Json::parse(testing::web_test_shell(command));
}

TEST(WebUrl, AgreesWithTheBrowserUrlParser) {
  if (std::string_view(QUORVANTIS_TEST_NODE).empty()) GTEST_SKIP() << "node is not installed (scripts/install-deps)";
  const std::vector<std::string> inputs = {
      "http://example.com",
      "HTTP://EXAMPLE.COM/A/B",
      "https://example.com:443/",
      "http://example.com:80/x",
      "http://example.com:8080",
      "http://example.com:/x",
      "http:example.com/a",
      "http:\\\\example.com\\a\\b",
      "  http://example.com/ \n",
      "http://exa\tmple.com/pa\nth",
      "http://example.com/a/./b/../c",
      "http://example.com/a/%2e/b/%2E%2E/c",
      "http://example.com/..",
      "http://example.com/a/.",
      "http://example.com/a b?c d#e f",
      "http://example.com/\"<>`{}|^",
      "http://example.com/?q='x'&r=\"y\"",
      "http://example.com/#frag<>`",
      "http://example.com?x",
      "http://example.com#y",
      "http://a/b?c#d#e",
      "http://user:pass@example.com/",
      "http://us@er:p@ss@example.com/",
      "http://0x7f.1/",
      "http://2130706433/",
      "http://0177.0.0.1/",
      "http://127.1/",
      "http://192.168.0.257/",
      "http://1.2.3.4.5/",
      "http://[::1]/",
      "http://[0:0:0:0:0:0:0:1]:8080/",
      "http://[2001:DB8::1:0:0:1]/",
      "http://[::ffff:192.168.0.1]/",
      "http://[1:0:0:2:0:0:0:3]/",
      "http://[::1",
      "http://bücher.example/",
      "http://EXAMPLE.com./",
      "http://xn--bcher-kva.example/",
      "http://faß.de/",
      "http://ex%41mple.com/",
      "http://example.com:65536/",
      "http://example.com:8a/",
      "http://",
      "http:///example.com",
      "http://exa mple.com/",
      "https://example.com/%7Efoo/é",
      "http://example.com/a?b=ü",
  };
  const Json expected = node_url_hrefs(inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto ours = parse_web_url(inputs[i]);
    const Json got = ours ? Json(ours->href) : Json(nullptr);
    EXPECT_EQ(got, expected[i]) << "input " << Json(inputs[i]).dump() << (ours ? "" : ": " + ours.error());
  }
}

TEST(WebUrl, HostKindPortAndAddress) {
  const auto url = parse_web_url("https://[::FFFF:7f00:1]:8443/x");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host_kind, WebHostKind::ipv6);
  EXPECT_EQ(url->bare_host(), "::ffff:7f00:1");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->address[15], 1);
  const auto plain = parse_web_url("http://Example.com/");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->host, "example.com");
  EXPECT_EQ(plain->port, 80);
}

TEST(WebUrl, ValidationFeedback) {
  struct Case {
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ftp://example.com/file", "only http and https URLs are supported. Use a full http:// or https:// URL."},
      {"example.com", "invalid URL: relative URL without a base. Use a full http:// or https:// URL with a host."},
      {"http://exa mple.com", "invalid URL: invalid domain character. Use a full http:// or https:// URL with a host."},
  };
  for (const auto& c : cases) {
    const auto checked = validate_http_url("fetch", c.input);
    ASSERT_FALSE(checked.has_value()) << c.input;
    EXPECT_EQ(checked.error().kind(), tools::ToolError::Kind::feedback);
    EXPECT_EQ(checked.error().tool_name(), "fetch");
    EXPECT_EQ(checked.error().message(), c.message);
  }
  EXPECT_EQ(validate_http_url("fetch", "https://example.com/a/../b")->href, "https://example.com/b");
}

}  // namespace
}  // namespace quorvantis::bundles
