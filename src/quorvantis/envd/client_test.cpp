#include "quorvantis/envd/client.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/envd/client_request.hpp"
#include "quorvantis/envd/loopback_peer_testing.hpp"
#include "quorvantis/envd/python_oracle_testing.hpp"
#include "quorvantis/envd/request.hpp"

namespace quorvantis::envd {
namespace {

using testing::LoopbackPeer;

TEST(EnvdHttpEndpoint, ParsesAndRefuses) {
  struct Case {
    const char* endpoint;
    const char* host;  // null: refused with `error`
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", "/rpc", nullptr},
      {"http://127.0.0.1:8080/", "127.0.0.1:8080", "/rpc", nullptr},
      {"http://h:1/a/b", "h:1", "/a/b", nullptr},
      {"http://h:1//a", "h:1", "/a", nullptr},
      {"http://[::1]:9/x?q#f", "[::1]:9", "/x?q#f", nullptr},
      {" http://h:1", nullptr, nullptr, "envd HTTP endpoint must start with http://"},
      {"HTTP://h:1", nullptr, nullptr, "envd HTTP endpoint must start with http://"},
      {"https://h:1", nullptr, nullptr, "envd HTTP endpoint must start with http://"},
      {"http:///rpc", nullptr, nullptr, "envd HTTP endpoint host is empty"},
      {"http://", nullptr, nullptr, "envd HTTP endpoint host is empty"},
      {"http://h:1/a b", nullptr, nullptr, "envd HTTP endpoint contains invalid characters"},
      {"http://h:1\r\nX-Evil: 1/rpc", nullptr, nullptr, "envd HTTP endpoint contains invalid characters"},
      {"http://h :1", nullptr, nullptr, "envd HTTP endpoint contains invalid characters"},
      {"http://h:1/a\x7f", nullptr, nullptr, "envd HTTP endpoint contains invalid characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const auto parsed = parse_http_endpoint(c.endpoint);
    if (c.host != nullptr) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(parsed->host, c.host);
      EXPECT_EQ(parsed->path, c.path);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), EnvdClientError::invalid_config(c.error));
      EXPECT_EQ(parsed.error().display(), c.error);
    }
  }
}

TEST(EnvdHttpEndpoint, Tokens) {
  const std::pair<const char*, const char*> cases[] = {
      {"secret", nullptr},
      {" padded ", nullptr},
      {"", "envd HTTP auth token cannot be empty"},
      {" \t", "envd HTTP auth token cannot be empty"},
      {"\xe2\x80\x83", "envd HTTP auth token cannot be empty"},  // an em space
      {"a\nb", "envd HTTP auth token cannot contain newlines"},
      {"a\r", "envd HTTP auth token cannot contain newlines"},
  };
  for (const auto& [token, error] : cases) {
    SCOPED_TRACE(token);
    const auto valid = validate_http_auth_token(token);
    if (error == nullptr) {
      EXPECT_EQ(valid, std::string(token));
    } else {
      EXPECT_EQ(valid, std::unexpected(EnvdClientError::invalid_config(error)));
    }
  }
  // The endpoint's failure wins over the token's.
  EXPECT_EQ(EnvdRpcClient::http_with_optional_token("ftp://h:1", "").error().message(),
            "envd HTTP endpoint must start with http://");
  EXPECT_EQ(EnvdRpcClient::http_with_optional_token("http://h:1", "").error().message(),
            "envd HTTP auth token cannot be empty");
}

TEST(EnvdDecodeResponse, ErrorsResultsAndMissing) {
  struct Case {
    const char* reply;
    std::optional<EnvdError> error;  // none: the result is "ok"
  };
  const Case cases[] = {
      {R"({"error":null,"result":"ok"})", EnvdError::provider_failed("envd rpc error")},
      {R"({"error":{"code":-32010,"message":"no such file"}})", EnvdError::not_found("no such file")},
      {R"({"error":{"code":-32010.0,"message":"no such file"}})", EnvdError::provider_failed("no such file")},
      {R"({"error":{"code":9223372036854775808,"message":"m"}})", EnvdError::provider_failed("m")},
      {R"({"error":{"code":-32602,"message":5}})", EnvdError::invalid_request("envd rpc error")},
      {R"({"error":{"code":-32011,"message":""}})", EnvdError::access_denied("")},
      {R"({"error":{"code":-32002}})", EnvdError::unsupported("envd rpc error")},
      {R"({"error":"boom"})", EnvdError::provider_failed("envd rpc error")},
      {R"([])", EnvdError::provider_failed("missing JSON-RPC result")},
      {R"({"jsonrpc":"2.0","id":1})", EnvdError::provider_failed("missing JSON-RPC result")},
      {R"({"result":"ok"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto decoded = decode_response<std::string>(base::Json::parse(c.reply));
    if (c.error) {
      EXPECT_EQ(decoded, std::unexpected(*c.error));
    } else {
      EXPECT_EQ(decoded, "ok");
    }
  }
  // A null result reads as no record.
  const auto null_result = decode_response<request::FileStat>(base::Json::parse(R"({"result":null})"));
  ASSERT_FALSE(null_result.has_value());
  EXPECT_EQ(null_result.error().kind(), EnvdError::Kind::provider_failed);
  EXPECT_NE(null_result.error().message().find("invalid type: null"), std::string::npos);
}

std::shared_ptr<EnvdRpcClient> http_client(const std::string& endpoint, std::optional<std::string> token = {}) {
  auto client = EnvdRpcClient::http_with_optional_token(endpoint, std::move(token));
  if (!client) throw std::runtime_error(client.error().message());
  return *client;
}

template <class Result, class Params>
EnvdResult<Result> run_request(EnvdRpcClient& client, std::string_view method, Params params) {
  return async::block_on(client.request<Result>(method, std::move(params)));
}

TEST(EnvdHttpClient, RequestBytesOnTheWire) {
  const std::string reply = LoopbackPeer::ok(R"({"jsonrpc":"2.0","id":1,"result":{"size":3,"is_file":true,"is_dir":false}})");
  LoopbackPeer peer({reply, reply});
  request::CommandRunRequest params{.environment_id = "env", .command = "echo é", .environment = {{"B", "2"}, {"A", "1"}}};

  auto plain = http_client(peer.endpoint() + "/");
  ASSERT_TRUE(run_request<request::FileStat>(*plain, "command.run", params).has_value());
  auto with_token = http_client(peer.endpoint() + "/v1//daemon", " tok en ");
  const auto stat = run_request<request::FileStat>(*with_token, "command.run", params);
  ASSERT_TRUE(stat.has_value()) << stat.error().message();
  EXPECT_EQ(stat->size, 3u);

  const std::string body =
      R"({"id":1,"jsonrpc":"2.0","method":"command.run","params":{"command":"echo é","environment":{"A":"1","B":"2"},)"
      R"("environment_id":"env"}})";
  ASSERT_EQ(body.size(), 133u);  // bytes: "é" is two of them
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "POST /rpc HTTP/1.1\r\nHost: " + peer.host() +
                             "\r\nContent-Type: application/json\r\nContent-Length: 133\r\nConnection: close\r\n\r\n" +
                             body);
  EXPECT_EQ(requests[1], "POST /v1//daemon HTTP/1.1\r\nHost: " + peer.host() +
                             "\r\nAuthorization: Bearer  tok en \r\nContent-Type: application/json\r\n"
                             "Content-Length: 133\r\nConnection: close\r\n\r\n" +
                             body);

  // The body is what Python writes for the same value with sorted keys, compact and unescaped.
  const std::string canonical =
      "import json,sys\n"
      "text=open(sys.argv[1],encoding='utf-8').read()\n"
      "print(text==json.dumps(json.loads(text),sort_keys=True,separators=(',',':'),ensure_ascii=False))\n";
  EXPECT_EQ(testing::run_python_oracle(canonical, LoopbackPeer::body_of(requests[0])), "True\n");
}

TEST(EnvdHttpClient, IdsCountEveryCallThatWasSent) {
  const std::string reply = LoopbackPeer::ok(R"({"result":"r"})");
  LoopbackPeer peer({reply, LoopbackPeer::ok(R"({"error":{"code":-32010,"message":"gone"}})"), reply});
  auto client = http_client(peer.endpoint());
  EXPECT_TRUE(run_request<std::string>(*client, "file.stat", request::FileStatRequest{}).has_value());
  // Text that is not UTF-8 has no JSON form: the call fails before it takes an id.
  const auto unwritable =
      run_request<std::string>(*client, "initialize", request::InitializeEnvdRequest{.client_name = "\xff"});
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().kind(), EnvdError::Kind::provider_failed);
  EXPECT_EQ(run_request<std::string>(*client, "process.kill", request::ProcessKillRequest{}).error(),
            EnvdError::not_found("gone"));
  EXPECT_TRUE(run_request<std::string>(*client, "file.read", request::FileReadRequest{}).has_value());

  std::vector<std::pair<std::uint64_t, std::string>> seen;
  for (const auto& request : peer.requests()) {
    const auto envelope = base::Json::parse(LoopbackPeer::body_of(request));
    seen.emplace_back(envelope["id"].get<std::uint64_t>(), envelope["method"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::string>>{
                      {1, "file.stat"}, {2, "process.kill"}, {3, "file.read"}}));
}

TEST(EnvdHttpClient, RepliesThatAreRefused) {
  struct Case {
    std::string reply;
    std::string error;  // the start of the message
  };
  const Case cases[] = {
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n{}", "envd HTTP request failed: 503 Service Unavailable"},
      {"HTTP/1.0 404 Not Found\r\n\r\n", "envd HTTP request failed: HTTP/1.0 404 Not Found"},
      {"HTTP/1.1 200\r\n\r\n{\"result\":1}", "envd HTTP request failed: 200"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n{\"result\":1}", "invalid HTTP response from envd"},
      {"\r\n\r\n{\"result\":1}", "invalid HTTP response from envd"},
      {"HTTP/1.1 200 OK\r\n\r\n{\"result\":\"\xff\"}", "invalid utf-8 sequence"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n{\"result\":1}\r\n0\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\n\r\n not json", ""},
  };
  std::vector<std::string> replies;
  for (const auto& c : cases) replies.push_back(c.reply);
  LoopbackPeer peer(replies);
  auto client = http_client(peer.endpoint());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto result = run_request<int>(*client, "file.stat", request::FileStatRequest{});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EnvdError::Kind::provider_failed);
    EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().message();
  }
}

TEST(EnvdHttpClient, UnreachableDaemonFailsWithTheSystemText) {
  std::string endpoint;
  {
    LoopbackPeer closed({});
    endpoint = closed.endpoint();
  }
  auto refused = run_request<int>(*http_client(endpoint), "file.stat", request::FileStatRequest{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EnvdError::provider_failed("Connection refused"));
  auto no_port = run_request<int>(*http_client("http://localhost"), "file.stat", request::FileStatRequest{});
  ASSERT_FALSE(no_port.has_value());
  EXPECT_EQ(no_port.error().kind(), EnvdError::Kind::provider_failed);
}

TEST(EnvdHttpClient, PythonHttpServerParsesTheRequestAndItsReplyDecodes) {
  const std::string script =
      "import http.server,json,sys\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "    def do_POST(self):\n"
      "        text=self.rfile.read(int(self.headers['Content-Length'])).decode('utf-8')\n"
      "        envelope=json.loads(text)\n"
      "        seen={'path':self.path,'host':self.headers['Host'],'auth':self.headers['Authorization'],\n"
      "              'type':self.headers['Content-Type'],'params':envelope['params'],'method':envelope['method']}\n"
      "        out=json.dumps({'jsonrpc':'2.0','id':envelope['id'],'result':seen}).encode()\n"
      "        self.send_response(200)\n"
      "        self.send_header('Content-Type','application/json')\n"
      "        self.end_headers()\n"
      "        self.wfile.write(out)\n"
      "    def log_message(self,*args): pass\n"
      "server=http.server.HTTPServer(('127.0.0.1',0),H)\n"
      "print(server.server_address[1],flush=True)\n"
      "server.handle_request()\n";
  const base::testing::ScratchDir scratch("envd-http-server");
  const auto script_path = scratch.path() / "server.py";
  std::ofstream(script_path) << script;
  FILE* server = ::popen((std::string(QUORVANTIS_TEST_PYTHON) + " " + script_path.string()).c_str(), "r");
  ASSERT_NE(server, nullptr);
  char port[32] = {};
  ASSERT_NE(std::fgets(port, sizeof port, server), nullptr);
  const std::string host = "127.0.0.1:" + std::string(port, std::strcspn(port, "\n"));

  auto client = http_client("http://" + host + "/rpc", "tok");
  const auto seen = run_request<base::Json>(*client, "file.stat",
                                            request::FileStatRequest{.environment_id = "é", .path = "/a"});
  ::pclose(server);
  ASSERT_TRUE(seen.has_value()) << seen.error().message();
  EXPECT_EQ(*seen, (base::Json{{"path", "/rpc"},
                                {"host", host},
                                {"auth", "Bearer tok"},
                                {"type", "application/json"},
                                {"params", {{"environment_id", "é"}, {"path", "/a"}}},
                                {"method", "file.stat"}}));
}

}  // namespace
}  // namespace quorvantis::envd
