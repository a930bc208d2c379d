// Trust roots and proxies from the environment, against the loopback stub.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/transport/http_client.hpp"
#include "quorvantis/transport/http_stub_testing.hpp"
#include "quorvantis/transport/tls_testing.hpp"

namespace quorvantis::transport {
namespace {

using testing::ScopedEnvironment;
using testing::TestCertificates;
using testing::run;

using base::Json;
namespace fs = std::filesystem;

// Every proxy variable cleared, so the machine's own settings play no part.
std::initializer_list<std::pair<const char*, std::optional<std::string>>> kNoProxies = {
    {"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
    {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt},
    {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}, {"SSL_CERT_FILE", std::nullopt},
    {"SSL_CERT_DIR", std::nullopt}};

std::string send_with_process_environment(const std::string& url) {
  auto client = DefaultHttpClient::create();
  if (!client) return "error: " + client.error().display();
  HttpRequest request;
  request.url = url;
  request.body = Json{{"q", 1}};
  auto result = async::block_on((*client)->send(std::move(request)));
  return result ? result->body.dump() : "error: " + result.error().display();
}

TEST(DefaultHttpClientNetwork, TrustsATestCaOnlyThroughSslCertFile) {
  TestCertificates certificates;
  testing::HttpStub tls({"--tls-cert", (certificates.dir / "server.pem").string(), "--tls-key",
                         (certificates.dir / "server.key").string()});
  tls.script("/secure", Json::array({{{"status", 200}, {"body", R"({"secure":true})"}}}));
  const std::string url = tls.url("/secure");
  {
    ScopedEnvironment environment(kNoProxies);
    const std::string untrusted = send_with_process_environment(url);
    EXPECT_TRUE(untrusted.starts_with("error: transport failed: ")) << untrusted;
  }
  {
    ScopedEnvironment environment(kNoProxies);
    ScopedEnvironment trust({{"SSL_CERT_FILE", (certificates.dir / "ca.pem").string()}});
    EXPECT_EQ(send_with_process_environment(url), R"({"secure":true})");
  }
  {
    // A directory of hashed certificates works too.
    const fs::path roots = certificates.dir / "roots";
    fs::create_directories(roots);
    fs::copy_file(certificates.dir / "ca.pem", roots / "ca.pem");
    run(fmt::format("openssl rehash {} 2>/dev/null", roots.string()));
    ScopedEnvironment environment(kNoProxies);
    ScopedEnvironment trust({{"SSL_CERT_DIR", roots.string()}});
    EXPECT_EQ(send_with_process_environment(url), R"({"secure":true})");
  }
}

TEST(DefaultHttpClientNetwork, UpperCaseProxyAndNoProxy) {
  testing::HttpStub target;
  testing::HttpStub proxy;
  target.script("/direct", Json::array({{{"status", 200}, {"body", R"({"from":"target"})"}}}));
  proxy.script("/direct", Json::array({{{"status", 200}, {"body", R"({"from":"proxy"})"}}}));
  const std::string url = target.url("/direct");
  {
    ScopedEnvironment environment(kNoProxies);
    ScopedEnvironment proxied({{"HTTP_PROXY", proxy.url("")}});
    EXPECT_EQ(send_with_process_environment(url), R"({"from":"proxy"})");
    const Json seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["target"], url);  // the proxy is asked for the whole URL
    EXPECT_EQ(target.requests().size(), 0u);
  }
  {
    ScopedEnvironment environment(kNoProxies);
    ScopedEnvironment proxied({{"HTTP_PROXY", proxy.url("")}, {"NO_PROXY", "127.0.0.1"}});
    EXPECT_EQ(send_with_process_environment(url), R"({"from":"target"})");
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(target.requests().size(), 1u);
  }
  {
    ScopedEnvironment environment(kNoProxies);
    ScopedEnvironment proxied({{"ALL_PROXY", proxy.url("")}});
    EXPECT_EQ(send_with_process_environment(url), R"({"from":"proxy"})");
  }
}

}  // namespace
}  // namespace quorvantis::transport
