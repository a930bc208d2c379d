#include "quorvantis/bundles/web/web_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/bundles/web/web_testing.hpp"
#include "quorvantis/transport/http_stub_testing.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;
using transport::testing::stub;

tools::ToolContext web_http_context(WebAddressPolicy policy = WebAddressPolicy::loopback_only,
                                    std::chrono::milliseconds timeout = kHttpRequestTimeout) {
  WebToolSettings settings;
  settings.address_policy = policy;
  settings.timeout = timeout;
  return testing::web_test_context(settings);
}

std::expected<HttpResource, tools::ToolError> web_http_fetch(std::string_view url, std::uint64_t max_bytes,
                                                             const tools::ToolContext& context,
                                                             HttpMethod method = HttpMethod::get) {
  return async::block_on(fetch_http_resource("fetch", url, max_bytes, context, method));
}

// A loopback peer that answers one connection with fixed bytes, for answers an HTTP library would
// not write (a lying length, bytes outside ASCII in a header).
class WebRawPeer {
 public:
  explicit WebRawPeer(std::string answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(connection);
    });
  }
  ~WebRawPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/raw", port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

Json web_redirect_to(std::string_view location) {
  return Json::array({{{"status", 302}, {"headers", Json::array({Json::array({"Location", location})})}, {"body", ""}}});
}

void web_script_chain(std::string_view prefix, int hops) {
  for (int i = 1; i <= hops; ++i) {
    stub().script(fmt::format("{}{}", prefix, i), web_redirect_to(fmt::format("{}{}", prefix, i + 1)));
  }
  stub().script(fmt::format("{}{}", prefix, hops + 1), Json::array({{{"status", 200}, {"body", "landed"}}}));
}

TEST(WebHttp, FollowsFiveRedirectsAndFailsOnTheSixth) {
  web_script_chain("/five/", 5);
  const auto five = web_http_fetch(stub().url("/five/1"), 100, web_http_context());
  ASSERT_TRUE(five.has_value()) << five.error().message();
  EXPECT_EQ(five->status, 200);
  EXPECT_EQ(five->final_url, stub().url("/five/6"));
  EXPECT_EQ(five->body, "landed");

  web_script_chain("/six/", 6);
  const auto six = web_http_fetch(stub().url("/six/1"), 100, web_http_context());
  ASSERT_FALSE(six.has_value());
  EXPECT_EQ(six.error().kind(), tools::ToolError::Kind::execution);
  EXPECT_EQ(six.error().message(), "Maximum (5) redirects followed");
}

TEST(WebHttp, SendsOnlyTheUserAgent) {
  stub().reset();
  stub().script("/plain", Json::array({{{"status", 200}, {"body", "x"}}}));
  ASSERT_TRUE(web_http_fetch(stub().url("/plain"), 100, web_http_context()).has_value());
  const Json request = stub().requests().back();
  std::vector<std::string> names;
  for (const auto& header : request["headers"]) names.push_back(header[0].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent"}));
  EXPECT_EQ(request["headers"][1][1], "quorvantis-agent-sdk/0.1");
}

// The final status of a request sent with `send_web_request`, or its error.
boost::asio::awaitable<std::expected<std::uint16_t, tools::ToolError>> web_send_status(WebRequest request) {
  auto response = co_await send_web_request("scrape", std::move(request), testing::web_loopback_settings());
  if (!response) co_return base::forward_error(std::move(response));
  co_return response->status;
}

TEST(WebHttp, PostBodyKeptOnlyThrough307And308) {
  for (const int status : {301, 302, 303, 307, 308}) {
    stub().reset();
    stub().script("/post", Json::array({{{"status", status},
                                         {"headers", Json::array({Json::array({"Location", "/landing"})})},
                                         {"body", ""}}}));
    stub().script("/landing", Json::array({{{"status", 200}, {"body", "ok"}}}));
    WebRequest request;
    request.url = stub().url("/post");
    request.body = R"({"a":1})";
    EXPECT_EQ(async::block_on(web_send_status(request)), 200);
    const Json requests = stub().requests();
    ASSERT_EQ(requests.size(), 2u) << status;
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["body"], R"({"a":1})");
    const bool kept = status == 307 || status == 308;
    EXPECT_EQ(requests[1]["method"], kept ? "POST" : "GET") << status;
    EXPECT_EQ(requests[1]["body"], kept ? R"({"a":1})" : "") << status;
  }
}

TEST(WebHttp, HeadAnswered405GivesTheGetsStatusWithoutItsBody) {
  stub().reset();
  stub().script("/head", Json::array({{{"status", 405}, {"body", ""}},
                                      {{"status", 203},
                                       {"headers", Json::array({Json::array({"Content-Type", "text/plain"})})},
                                       {"body", "never read"}}}));
  const auto resource = web_http_fetch(stub().url("/head"), 100, web_http_context(), HttpMethod::head);
  ASSERT_TRUE(resource.has_value()) << resource.error().message();
  EXPECT_EQ(resource->status, 203);
  EXPECT_EQ(resource->content_type, "text/plain");
  EXPECT_EQ(resource->content_length, 10u);
  EXPECT_FALSE(resource->body.has_value());
  std::vector<std::string> methods;
  for (const auto& request : stub().requests()) methods.push_back(request["method"].get<std::string>());
  EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "GET"}));
}

TEST(WebHttp, ByteLimitWithAndWithoutDeclaredLength) {
  constexpr std::uint64_t kLimit = 1000;
  const std::string exact(kLimit, 'a');
  const std::string over(kLimit + 1, 'b');
  stub().script("/exact", Json::array({{{"status", 200}, {"body", exact}}}));
  stub().script("/declared", Json::array({{{"status", 200}, {"body", over}}}));
  stub().script("/streamed", Json::array({{{"status", 200},
                                           {"chunks", Json::array({{{"data", over.substr(0, 600)}},
                                                                   {{"data", over.substr(600)}}})}}}));
  const std::string refusal =
      "response exceeds configured 1000 byte limit. Use a narrower request, head_only=true, download, or a tool with "
      "larger streaming/storage support.";

  const auto fits = web_http_fetch(stub().url("/exact"), kLimit, web_http_context());
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->body, exact);
  for (const auto* path : {"/declared", "/streamed"}) {
    const auto refused = web_http_fetch(stub().url(path), kLimit, web_http_context());
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error().kind(), tools::ToolError::Kind::feedback);
    EXPECT_EQ(refused.error().message(), refusal);
  }
  // A length that claims more than the limit is refused before a byte is read, whatever follows.
  WebRawPeer lying("HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\nshort");
  const auto lied = web_http_fetch(lying.url(), kLimit, web_http_context());
  ASSERT_FALSE(lied.has_value());
  EXPECT_EQ(lied.error().message(), refusal);
  // Without any length, the body is counted as it streams until the connection closes.
  WebRawPeer unframed("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over);
  const auto counted = web_http_fetch(unframed.url(), kLimit, web_http_context());
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error().message(), refusal);
  // A byte limit of 0 reads no body.
  const auto none = web_http_fetch(stub().url("/exact"), 0, web_http_context());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->body.has_value());
}

TEST(WebHttp, ContentTypeOutsideVisibleAsciiIsAbsent) {
  WebRawPeer peer("HTTP/1.1 200 OK\r\nContent-Type: text/plain; name=\xC3\xA9\r\nContent-Length: 2\r\n\r\nok");
  const auto resource = web_http_fetch(peer.url(), 100, web_http_context());
  ASSERT_TRUE(resource.has_value()) << resource.error().message();
  EXPECT_FALSE(resource->content_type.has_value());
  EXPECT_EQ(resource->body, "ok");
}

TEST(WebHttp, SlowBodyPassesTheDeadline) {
  stub().script("/slow", Json::array({{{"status", 200},
                                       {"chunks", Json::array({{{"data", "a"}}, {{"data", "b"}, {"delay_ms", 1500}}})}}}));
  const auto resource =
      web_http_fetch(stub().url("/slow"), 100, web_http_context(WebAddressPolicy::loopback_only, std::chrono::seconds(1)));
  ASSERT_FALSE(resource.has_value());
  EXPECT_EQ(resource.error().kind(), tools::ToolError::Kind::execution);
  EXPECT_NE(resource.error().message().find("timed out"), std::string::npos) << resource.error().message();
}

TEST(WebHttp, PublicPolicyRefusesLoopbackHosts) {
  const std::string port = std::to_string(stub().port());
  for (const auto& url : {"http://127.0.0.1:" + port + "/plain", "http://[::ffff:127.0.0.1]:" + port + "/plain",
                          "http://0x7f.1:" + port + "/plain", "http://localhost:" + port + "/plain"}) {
    const auto refused = web_http_fetch(url, 100, web_http_context(WebAddressPolicy::public_hosts));
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_EQ(refused.error().kind(), tools::ToolError::Kind::feedback);
    EXPECT_TRUE(refused.error().message().starts_with("URL host resolves to a non-public address ("))
        << refused.error().message();
  }
  // The default settings are the public policy.
  EXPECT_FALSE(web_http_fetch("http://127.0.0.1:" + port + "/plain", 100, tools::ToolContext()).has_value());
  EXPECT_EQ(web_http_fetch("http://127.0.0.1:" + port + "/plain", 100, tools::ToolContext()).error().message(),
            "URL host resolves to a non-public address (127.0.0.1). Only public http:// or https:// URLs are fetched.");
}

TEST(WebHttp, LoopbackPolicyRefusesOtherHostsAlsoOnRedirect) {
  const auto direct = web_http_fetch("http://example.com/", 100, web_http_context());
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message(),
            "URL host is not a loopback address (example.com). Only loopback http:// or https:// URLs are fetched "
            "here.");
  stub().script("/to-metadata", web_redirect_to("http://169.254.169.254/latest/meta-data/"));
  const auto redirected = web_http_fetch(stub().url("/to-metadata"), 100, web_http_context());
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error().kind(), tools::ToolError::Kind::feedback);
  EXPECT_NE(redirected.error().message().find("(169.254.169.254)"), std::string::npos);
  // localhost is allowed, pinned to 127.0.0.1 without a lookup.
  stub().script("/local", Json::array({{{"status", 200}, {"body", "here"}}}));
  const auto local = web_http_fetch(fmt::format("http://localhost:{}/local", stub().port()), 100, web_http_context());
  ASSERT_TRUE(local.has_value()) << local.error().message();
  EXPECT_EQ(local->body, "here");
}

TEST(WebHttp, ProxiesOfTheEnvironmentAreNotUsedUnderAnAddressPolicy) {
  // A proxy that does not exist: a request through it would fail.
  base::testing::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
  base::testing::ScopedEnv upper("HTTP_PROXY", "http://127.0.0.1:9");
  base::testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
  base::testing::ScopedEnv upper_no_proxy("NO_PROXY", std::nullopt);
  stub().script("/direct", Json::array({{{"status", 200}, {"body", "direct"}}}));
  const auto direct = web_http_fetch(stub().url("/direct"), 100, web_http_context());
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_EQ(direct->body, "direct");
  EXPECT_FALSE(web_http_fetch(stub().url("/direct"), 100, web_http_context(WebAddressPolicy::any)).has_value());
}

TEST(WebHttp, RedirectToAnotherSchemeIsRefused) {
  stub().script("/to-ftp", web_redirect_to("ftp://127.0.0.1/file"));
  const auto refused = web_http_fetch(stub().url("/to-ftp"), 100, web_http_context());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "only http and https URLs are supported. Use a full http:// or https:// URL.");
}

TEST(WebHttp, PublicAddressTable) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const std::vector<Case> cases = {
      {"93.184.216.34", true},  {"8.8.8.8", true},       {"127.0.0.1", false},     {"127.255.0.9", false},
      {"10.1.2.3", false},      {"172.16.0.1", false},   {"172.32.0.1", true},     {"192.168.1.1", false},
      {"169.254.169.254", false}, {"100.64.0.1", false}, {"100.128.0.1", true},    {"0.0.0.0", false},
      {"224.0.0.1", false},     {"::", false},           {"::1", false},           {"fe80::1", false},
      {"fc00::1", false},       {"fd12::1", false},      {"ff02::1", false},       {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true}, {"2606:4700::1111", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_public_web_address(boost::asio::ip::make_address(c.address)), c.is_public) << c.address;
  }
}

}  // namespace
}  // namespace quorvantis::bundles
