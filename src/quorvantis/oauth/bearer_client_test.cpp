#include "quorvantis/oauth/bearer_client.hpp"

#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/model/settings_merge.hpp"
#include "quorvantis/oauth/headers.hpp"
#include "quorvantis/base/ascii.hpp"
#include "quorvantis/oauth/oauth_testing.hpp"
#include "quorvantis/transport/websocket_testing.hpp"

namespace quorvantis::oauth {
namespace {

using base::Json;
using model::ModelError;
using transport::HttpResponse;
using transport::ModelEventStream;
using transport::websocket_testing::stub;
using test_support::kCodexPath;
namespace websocket_testing = transport::websocket_testing;

// Hands out "token-N": get_token the current one, refresh_token the next (or fails when told to).
class FakeTokenSource final : public OAuthTokenSource {
 public:
  boost::asio::awaitable<OAuthResult<TokenSnapshot>> get_token() override {
    std::lock_guard lock(mutex);
    events.push_back("get");
    if (fail_get) co_return std::unexpected(OAuthError::not_logged_in("codex"));
    co_return snapshot();
  }
  boost::asio::awaitable<OAuthResult<TokenSnapshot>> refresh_token() override {
    std::lock_guard lock(mutex);
    events.push_back("refresh");
    if (fail_refresh) co_return std::unexpected(OAuthError::missing_refresh_token("codex"));
    ++generation;
    co_return snapshot();
  }
  TokenSnapshot snapshot() const { return {"codex", "token-" + std::to_string(generation), account, std::nullopt, {}}; }

  std::mutex mutex;
  int generation = 1;
  bool fail_get = false;
  bool fail_refresh = false;
  OAuthAccount account;
  std::vector<std::string>& events;
  explicit FakeTokenSource(std::vector<std::string>& log) : events(log) {}
};

ModelError status(std::uint16_t code) { return ModelError::provider_status(code, false, Json{{"code", code}}); }

// Records every request it is given and answers from a script (the last answer repeats).
class FakeInner final : public transport::ModelHttpClient {
 public:
  explicit FakeInner(std::vector<std::string>& log) : events(log) {}

  std::optional<ModelError> next() {
    std::lock_guard lock(mutex);
    if (script.empty()) return std::nullopt;
    auto answer = script.front();
    if (script.size() > 1) script.pop_front();
    return answer;
  }
  void record(const HttpRequest& request, std::string what) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    events.push_back(std::move(what));
  }

  boost::asio::awaitable<ModelResult<HttpResponse>> send(HttpRequest request) override {
    record(request, "send");
    if (auto error = next()) co_return std::unexpected(*error);
    co_return HttpResponse{200, {}, Json{{"ok", true}}};
  }
  boost::asio::awaitable<ModelResult<std::vector<Json>>> send_event_stream(HttpRequest request) override {
    record(request, "send");
    if (auto error = next()) co_return std::unexpected(*error);
    co_return std::vector<Json>{};
  }
  boost::asio::awaitable<ModelResult<ModelEventStream>> send_event_stream_incremental(HttpRequest request) override {
    record(request, "send");
    if (auto error = next()) co_return std::unexpected(*error);
    co_return ModelEventStream();
  }
  boost::asio::awaitable<ModelResult<ModelEventStream>> send_websocket_event_stream_incremental(
      HttpRequest request) override {
    record(request, "send");
    if (auto error = next()) co_return std::unexpected(*error);
    co_return ModelEventStream();
  }
  std::unique_ptr<transport::ModelWebSocketEventSession> websocket_event_session() override;

  std::mutex mutex;
  std::deque<std::optional<ModelError>> script;
  std::vector<HttpRequest> requests;
  std::vector<std::string>& events;
};

class FakeSession final : public transport::ModelWebSocketEventSession {
 public:
  explicit FakeSession(FakeInner& inner) : inner_(inner) {}
  boost::asio::awaitable<ModelResult<ModelEventStream>> send_websocket_event_stream_incremental(
      HttpRequest request) override {
    auto result = co_await inner_.send_websocket_event_stream_incremental(std::move(request));
    co_return result;
  }
  boost::asio::awaitable<void> reset() override {
    inner_.events.push_back("reset");
    co_return;
  }

 private:
  FakeInner& inner_;
};

std::unique_ptr<transport::ModelWebSocketEventSession> FakeInner::websocket_event_session() {
  return std::make_unique<FakeSession>(*this);
}

enum class Inner { fake, stub };

// The client under test over a fake inner client, or over the real default client talking to the
// loopback stub (whose records are cleared first).
struct Fixture {
  explicit Fixture(std::string provider = "codex", model::HeaderMap extra = {}, Inner kind = Inner::fake) {
    inner = std::make_shared<FakeInner>(events);
    source = std::make_shared<FakeTokenSource>(events);
    std::shared_ptr<transport::ModelHttpClient> used = inner;
    if (kind == Inner::stub) {
      stub().reset();
      used = transport::DefaultHttpClient::create().value();
    }
    client = OAuthBearerHttpClient::with_inner(used, source, std::move(provider), std::move(extra), clock).value();
  }
  std::vector<std::string> events;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(*base::parse_rfc3339("2026-01-02T03:04:05Z"));
  std::shared_ptr<FakeInner> inner;
  std::shared_ptr<FakeTokenSource> source;
  std::shared_ptr<OAuthBearerHttpClient> client;
};

const std::string kCodexUrl = "https://backend.example.test/backend-api/codex/responses";

HttpRequest codex_request(std::string url = kCodexUrl) {
  HttpRequest request;
  request.url = std::move(url);
  request.body = Json{{"model", "m"}};
  return request;
}

Json answer(int status, std::string_view body) { return Json{{"status", status}, {"body", body}}; }

// The headers of every request the stub recorded, as sent (names as spelled).
std::vector<model::HeaderMap> arrived_headers() {
  std::vector<model::HeaderMap> all;
  const Json recorded = stub().requests();
  for (const auto& request : recorded) {
    model::HeaderMap headers;
    for (const auto& pair : request["headers"]) headers[pair[0].get<std::string>()] = pair[1].get<std::string>();
    all.push_back(std::move(headers));
  }
  return all;
}

// The values of the headers named `name` in any letter case.
std::vector<std::string> values(const model::HeaderMap& headers, std::string_view name) {
  std::vector<std::string> found;
  for (const auto& [key, value] : headers) {
    if (base::equals_ignoring_ascii_case(key, name)) found.push_back(value);
  }
  return found;
}

TEST(OAuthBearerHttpClient, RefreshRule) {
  const Json unauthorized = answer(401, R"({"error":{"code":"token_expired"}})");
  const std::string unauthorized_text = R"(provider status 401: {"error":{"code":"token_expired"}})";
  struct Case {
    std::string title;
    std::vector<Json> answers;
    bool fail_refresh;
    std::vector<std::string> events;
    std::size_t requests;
    std::string result;  // "ok" or the error's display
  };
  const std::vector<Case> cases = {
      {"success", {answer(200, "{}")}, false, {"get"}, 1, "ok"},
      {"401 then success", {unauthorized, answer(200, "{}")}, false, {"get", "refresh"}, 2, "ok"},
      {"401 twice", {unauthorized, unauthorized}, false, {"get", "refresh"}, 2, unauthorized_text},
      {"401 then 500", {unauthorized, answer(500, "{}")}, false, {"get", "refresh"}, 2, "provider status 500: {}"},
      {"401 and a failed refresh", {unauthorized}, true, {"get", "refresh"}, 1,
       "transport failed: OAuth provider codex is missing a refresh token"},
      {"403", {answer(403, "{}")}, false, {"get"}, 1, "provider status 403: {}"},
      {"429", {answer(429, "{}")}, false, {"get"}, 1, "provider status 429: {}"},
      {"500", {answer(500, "{}")}, false, {"get"}, 1, "provider status 500: {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Fixture f("codex", {}, Inner::stub);
    stub().script(kCodexPath, Json(c.answers));
    f.source->fail_refresh = c.fail_refresh;
    auto result = async::block_on(f.client->send(codex_request(stub().url(kCodexPath))));
    EXPECT_EQ(result ? std::string("ok") : result.error().display(), c.result);
    EXPECT_EQ(f.events, c.events);
    const auto arrived = arrived_headers();
    ASSERT_EQ(arrived.size(), c.requests);
    for (std::size_t i = 0; i < arrived.size(); ++i) {
      EXPECT_EQ(values(arrived[i], "authorization"), std::vector<std::string>{"Bearer token-" + std::to_string(i + 1)});
    }
  }
  Fixture f;
  f.source->fail_get = true;
  EXPECT_EQ(async::block_on(f.client->send_event_stream(codex_request())).error().display(),
            "transport failed: OAuth provider is not logged in: codex");
  EXPECT_TRUE(f.inner->requests.empty());
}

// The backend's answer may echo the bearer token; no error shows it, on either road.
TEST(OAuthBearerHttpClient, AnEchoedTokenIsRedacted) {
  const Json answers = Json::array({answer(401, R"({"error":"bad token: Bearer token-1"})"),
                                    answer(401, "Authorization: Bearer token-2\r\n")});
  const std::string expected = R"(provider status 401: "Authorization: Bearer [REDACTED]\r\n")";
  Fixture whole("codex", {}, Inner::stub);
  stub().script(kCodexPath, answers);
  auto sent = async::block_on(whole.client->send(codex_request(stub().url(kCodexPath))));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), expected);

  Fixture streamed("codex", {}, Inner::stub);
  stub().script(kCodexPath, answers);
  auto opened = async::block_on(streamed.client->send_event_stream_incremental(codex_request(stub().url(kCodexPath))));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), expected);
}

TEST(OAuthBearerHttpClient, WebsocketSessionResetsBeforeRefreshing) {
  Fixture f;
  f.inner->script = {status(401), std::nullopt};
  auto session = f.client->websocket_event_session();
  auto request = codex_request();
  ASSERT_TRUE(async::block_on(session->send_websocket_event_stream_incremental(request)));
  EXPECT_EQ(f.events, (std::vector<std::string>{"get", "send", "reset", "refresh", "send"}));
  EXPECT_EQ(f.inner->requests[0].metadata.at("quorvantis.response_stream_transport"), "websocket");
  EXPECT_EQ(f.inner->requests[0].headers.at("OpenAI-Beta"), "responses_websockets=2026-02-06");
  EXPECT_EQ(f.inner->requests[0].body.at("client_metadata"), (Json{{"x-codex-ws-stream-request-start-ms", "1767323045000"}}));

  // A request marked "http" keeps its mark and gets no websocket patch.
  Fixture g;
  request.metadata["quorvantis.response_stream_transport"] = "http";
  ASSERT_TRUE(async::block_on(g.client->send_websocket_event_stream_incremental(request)));
  EXPECT_EQ(g.inner->requests[0].metadata.at("quorvantis.response_stream_transport"), "http");
  EXPECT_FALSE(g.inner->requests[0].headers.contains("OpenAI-Beta"));
  EXPECT_FALSE(g.inner->requests[0].body.contains("client_metadata"));
}

TEST(OAuthBearerHttpClient, PrepareRequestHeaders) {
  Fixture f;
  TokenSnapshot token{"codex", "fresh", {}, std::nullopt, {}};
  token.account.chatgpt_account_id = "acct-1";

  auto request = codex_request();
  request.headers = {{"authorization", "Bearer stale"}, {"AUTHORIZATION", "x"}, {"user-AGENT", "mine/1"}};
  request.body["store"] = true;
  auto prepared = f.client->prepare_request(request, token).value();
  EXPECT_EQ(prepared.headers, (model::HeaderMap{{"Authorization", "Bearer fresh"},
                                                {"ChatGPT-Account-ID", "acct-1"},
                                                {"originator", "quorvantis"},
                                                {"user-AGENT", "mine/1"}}));
  EXPECT_EQ(prepared.body, (Json{{"instructions", ""}, {"model", "m"}, {"store", false}}));
  EXPECT_EQ(f.client->prepare_request(codex_request(), token).value().headers.at("User-Agent"),
            "quorvantis-agent-sdk/0.15.0");

  // Another provider: the bearer header and the extra headers only.
  Fixture other("acme", {{"X-Team", "t"}});
  request.headers = {{"x-team", "old"}};
  prepared = other.client->prepare_request(request, token).value();
  EXPECT_EQ(prepared.headers, (model::HeaderMap{{"Authorization", "Bearer fresh"}, {"X-Team", "t"}}));
  EXPECT_EQ(prepared.body, request.body);

  EXPECT_EQ(OAuthBearerHttpClient::with_inner(f.inner, f.source, "codex", {{"Originator", "x"}}).error().display(),
            "transport failed: extra_headers may not override reserved OAuth/Codex header: Originator");
}

TEST(OAuthBearerHttpClient, WhatArrivesAtTheBackend) {
  // A stale bearer header in any spelling is replaced, and the user agent is added only when absent.
  Fixture f("codex", {}, Inner::stub);
  stub().script(kCodexPath, Json::array({answer(200, "{}")}));
  auto stale = codex_request(stub().url(kCodexPath));
  stale.headers = {{"authorization", "Bearer stale"}};
  ASSERT_TRUE(async::block_on(f.client->send(stale)).has_value());
  auto own_agent = codex_request(stub().url(kCodexPath));
  own_agent.headers = {{"user-agent", "mine/1"}};
  ASSERT_TRUE(async::block_on(f.client->send(own_agent)).has_value());
  const auto arrived = arrived_headers();
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_EQ(values(arrived[0], "authorization"), std::vector<std::string>{"Bearer token-1"});
  EXPECT_EQ(values(arrived[0], "user-agent"), std::vector<std::string>{"quorvantis-agent-sdk/0.15.0"});
  EXPECT_EQ(values(arrived[1], "user-agent"), std::vector<std::string>{"mine/1"});
}

TEST(OAuthBearerHttpClient, SessionHeaderPrecedence) {
  const std::string routed = model::canonical_codex_routing_id("sess-1");
  struct Case {
    std::string title;
    model::HeaderMap extra;
    model::HeaderMap request_headers;
    bool session_bound;
    model::HeaderMap expected;  // the five names only, as they arrive
  };
  const std::vector<Case> cases = {
      {"computed from the metadata", {}, {}, false, {{"session-id", routed}, {"session_id", routed}}},
      {"the client's over the computed", {{"Session_Id", "client"}}, {}, false, {{"Session_Id", "client"}}},
      {"the request's over the client's", {{"session_id", "client"}}, {{"Session-Id", "mine"}}, false,
       {{"Session-Id", "mine"}}},
      {"session-bound: computed over the request's and the client's", {{"session_id", "client"}},
       {{"session_id", "mine"}}, true, {{"session-id", routed}, {"session_id", routed}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Fixture f("codex", c.extra, Inner::stub);
    stub().script(kCodexPath, Json::array({answer(200, "{}")}));
    auto request = codex_request(stub().url(kCodexPath));
    request.metadata = Json{{"provider.codex.session_id", "sess-1"}};
    if (c.session_bound) {
      request.metadata["quorvantis.openai.session_bound_prompt_cache"] = true;
      request.body["prompt_cache_key"] = routed;
    }
    request.headers = c.request_headers;
    ASSERT_TRUE(async::block_on(f.client->send(request)).has_value());
    const auto arrived = arrived_headers();
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(extract_case_insensitive_headers(arrived[0]), c.expected);
  }
}

TEST(OAuthBearerHttpClient, WebsocketHandshakeRefusedWithA401) {
  // The rejected handshake leads to one refresh; the next handshake carries the fresh token and the
  // Codex websocket headers, and the body its patches.
  Fixture f("codex", {}, Inner::stub);
  stub().ws_script(kCodexPath,
                   Json::array({Json{{"refuse", {{"status", 401}, {"body", "{}"}}}},
                                Json{{"steps", Json::array({websocket_testing::kRecv,
                                                            websocket_testing::send(websocket_testing::kCompleted)})}}}));
  auto session = f.client->websocket_event_session();
  auto stream = async::block_on(session->send_websocket_event_stream_incremental(codex_request(stub().url(kCodexPath))));
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  EXPECT_EQ(websocket_testing::drain(*stream), std::vector<std::string>{websocket_testing::kCompleted});
  EXPECT_EQ(f.events, (std::vector<std::string>{"get", "refresh"}));
  const auto opened = websocket_testing::connections(stub(), kCodexPath);
  ASSERT_EQ(opened.size(), 1u);
  model::HeaderMap headers;
  for (const auto& pair : opened[0]["headers"]) headers[pair[0].get<std::string>()] = pair[1].get<std::string>();
  EXPECT_EQ(values(headers, "authorization"), std::vector<std::string>{"Bearer token-2"});
  EXPECT_EQ(values(headers, "openai-beta"), std::vector<std::string>{"responses_websockets=2026-02-06"});
  const Json sent = Json::parse(opened[0]["messages"][0].get<std::string>());
  EXPECT_EQ(sent, (Json{{"client_metadata", {{"x-codex-ws-stream-request-start-ms", "1767323045000"}}},
                        {"instructions", ""},
                        {"model", "m"},
                        {"store", false}}));
}

}  // namespace
}  // namespace quorvantis::oauth
