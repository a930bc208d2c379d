#include "quorvantis/oauth/codex_headers.hpp"

#include <gtest/gtest.h>

#include "quorvantis/model/settings_merge.hpp"

namespace quorvantis::oauth::headers {
namespace {

using base::Json;

TEST(CodexHeaders, IdentificationAccountAndReservedNames) {
  OAuthAccount account;
  EXPECT_EQ(build_codex_headers(account).value(), (HeaderMap{{"originator", "quorvantis"}}));
  account.chatgpt_account_id = "";
  account.chatgpt_account_is_fedramp = true;
  EXPECT_EQ(build_codex_headers(account, HeaderMap{{"X-Extra", "1"}}).value(),
            (HeaderMap{{"ChatGPT-Account-ID", ""}, {"X-Extra", "1"}, {"X-OpenAI-Fedramp", "true"}, {"originator", "quorvantis"}}));

  const std::vector<std::pair<HeaderMap, std::string>> refused = {
      {{{"Authorization", "x"}, {"x-ok", "y"}}, "Authorization"},
      {{{"version", "1"}, {"proxy-authorization", "p"}}, "proxy-authorization"},
      {{{"ORIGINATOR", "me"}}, "ORIGINATOR"},
  };
  for (const auto& [extra, name] : refused) {
    const std::string text = "extra_headers may not override reserved OAuth/Codex header: " + name;
    EXPECT_EQ(build_codex_headers(OAuthAccount{}, extra).error().display(), "transport failed: " + text)
        << build_codex_headers(OAuthAccount{}, extra).error().display();
    EXPECT_EQ(validate_safe_extra_headers(extra).error(), build_codex_headers(OAuthAccount{}, extra).error());
  }
  EXPECT_TRUE(validate_safe_extra_headers({}));
}

TEST(CodexHeaders, SessionAndThreadRouting) {
  EXPECT_TRUE(build_session_headers(std::string(), std::nullopt).empty());
  const std::string long_id(80, 'x');
  const auto routed = model::canonical_codex_routing_id(long_id);
  EXPECT_EQ(build_session_headers("s-1", long_id),
            (HeaderMap{{"session-id", "s-1"}, {"session_id", "s-1"}, {"thread-id", routed}, {"thread_id", routed},
                       {"x-client-request-id", routed}}));
  HttpRequest request;
  request.metadata = Json{{"provider.codex.session_id", "s-2"}, {"provider.codex.thread_id", 5}};
  EXPECT_EQ(trace_session_headers(request), (HeaderMap{{"session-id", "s-2"}, {"session_id", "s-2"}}));
}

TEST(CodexHeaders, CodexPathAndBodyPatch) {
  const std::vector<std::pair<std::string, bool>> paths = {
      {"https://backend.example.test/backend-api/codex/responses", true},
      {"https://backend.example.test/backend-api/codex/responses//?x=1", true},
      {"http://127.0.0.1:9/backend-api/codex/responses/", true},
      {"https://backend.example.test/backend-api/codex/responses#part", true},
      {"https://backend.example.test/backend-api/codex/responses/?x=1#", true},
      {"https://backend.example.test/backend-api/codex#/responses", false},
      {"https://backend.example.test/backend-api/codex/responses/extra", false},
      {"https://backend.example.test/backend-api/Codex/responses", false},
      {"/backend-api/codex/responses", false},
  };
  for (const auto& [url, expected] : paths) EXPECT_EQ(is_codex_responses_path(url), expected) << url;

  struct Case {
    std::string url;
    Json body;
    Json expected;
  };
  const std::string codex = "https://backend.example.test/backend-api/codex/responses";
  const std::vector<Case> cases = {
      {codex, {{"instructions", nullptr}, {"store", true}}, {{"instructions", ""}, {"store", false}}},
      {codex, {{"instructions", "be brief"}}, {{"instructions", "be brief"}, {"store", false}}},
      {codex, {{"instructions", 0.0}}, {{"instructions", ""}, {"store", false}}},
      {codex, {{"instructions", Json::array()}}, {{"instructions", ""}, {"store", false}}},
      {codex, {{"instructions", {{"a", 1}}}}, {{"instructions", {{"a", 1}}}, {"store", false}}},
      {codex, Json::array(), Json::array()},
      {codex + "#part", {{"store", true}}, {{"instructions", ""}, {"store", false}}},
      {"https://backend.example.test/v1/responses", {{"store", true}}, {{"store", true}}},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.url = c.url;
    request.body = c.body;
    patch_codex_responses_body(request);
    EXPECT_EQ(request.body, c.expected) << c.body.dump();
  }
}

TEST(CodexHeaders, WebsocketPatch) {
  const base::ManualClock clock(*base::parse_rfc3339("2026-01-02T03:04:05.678901Z"));
  EXPECT_EQ(unix_time_millis_string(clock), "1767323045678");
  EXPECT_EQ(unix_time_millis_string(base::ManualClock(*base::parse_rfc3339("1960-01-01T00:00:00Z"))), "0");

  struct Case {
    std::string title;
    std::string transport;
    HeaderMap headers;
    Json body;
    HeaderMap expected_headers;
    Json expected_body;
  };
  const std::string token(kWebsocketBetaToken);
  const std::vector<Case> cases = {
      {"added", "websocket", {}, Json::object(), {{"OpenAI-Beta", token}},
       {{"client_metadata", {{"x-codex-ws-stream-request-start-ms", "1767323045678"}}}}},
      {"appended once", "websocket", {{"openai-beta", "other=1"}}, {{"client_metadata", {{"k", "v"}}}},
       {{"openai-beta", "other=1, " + token}},
       {{"client_metadata", {{"k", "v"}, {"x-codex-ws-stream-request-start-ms", "1767323045678"}}}}},
      {"listed in another case", "websocket", {{"OpenAI-Beta", "a=1 , RESPONSES_WEBSOCKETS=2026-02-06,b"}},
       {{"client_metadata", {{"x-codex-ws-stream-request-start-ms", "kept"}}}},
       {{"OpenAI-Beta", "a=1 , RESPONSES_WEBSOCKETS=2026-02-06,b"}},
       {{"client_metadata", {{"x-codex-ws-stream-request-start-ms", "kept"}}}}},
      {"empty value", "websocket", {{"OpenAI-BETA", " "}}, {{"client_metadata", "text"}}, {{"OpenAI-BETA", " " + token}},
       {{"client_metadata", "text"}}},
      {"marked http", "http", {}, Json::object(), {}, Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    HttpRequest request;
    request.url = "https://backend.example.test/backend-api/codex/responses/";
    request.metadata = Json{{"quorvantis.response_stream_transport", c.transport}};
    request.headers = c.headers;
    request.body = c.body;
    patch_codex_websocket_request(request, clock);
    EXPECT_EQ(request.headers, c.expected_headers);
    EXPECT_EQ(request.body, c.expected_body);
  }
}

}  // namespace
}  // namespace quorvantis::oauth::headers
