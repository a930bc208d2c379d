#include "quorvantis/model/http_config.hpp"

#include <gtest/gtest.h>

#include "quorvantis/model/http_presets.hpp"

namespace quorvantis::model {
namespace {

using base::Json;

TEST(EndpointUrl, JoinCases) {
  auto versioned = [](std::string base, std::optional<std::string> version, std::string provider) {
    HttpModelConfig config(std::move(base), "ignored");
    config.api_version = std::move(version);
    config.provider_path = std::move(provider);
    return config;
  };
  const struct {
    HttpModelConfig config;
    const char* url;
  } cases[] = {
      {HttpModelConfig("https://h.example/api/", "chat"), "https://h.example/api/chat"},
      {HttpModelConfig("https://h.example/api///", "//chat"), "https://h.example/api/chat"},
      {HttpModelConfig("https://h.example", "chat"), "https://h.example/chat"},
      {HttpModelConfig::provider_endpoint("https://h.example/v1", "messages"),
       "https://h.example/v1/messages"},
      {HttpModelConfig::provider_endpoint("https://h.example/v1/", "/messages"),
       "https://h.example/v1/messages"},
      // A bare host receives the version too.
      {HttpModelConfig::provider_endpoint("https://h.example", "messages"), "https://h.example/v1/messages"},
      {HttpModelConfig::provider_endpoint("https://h.example//", "messages"),
       "https://h.example/v1/messages"},
      {versioned("https://h.example", "/v2/", "/models"), "https://h.example/v2/models"},
      {versioned("https://h.example", "", "models"), "https://h.example/models"},
      {versioned("https://h.example", "v2", ""), "https://h.example/v2"},
      {versioned("https://h.example/proxy", "v2", "models"), "https://h.example/proxy/models"},
      // Without a version the endpoint path is used.
      {versioned("https://h.example", std::nullopt, "models"), "https://h.example/ignored"},
      // After set_endpoint_path the version is never inserted.
      {HttpModelConfig::provider_endpoint("https://h.example", "messages").set_endpoint_path("/custom/path"),
       "https://h.example/custom/path"},
      // A malformed base URL is joined as text.
      {HttpModelConfig("not a url", "x"), "not a url/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.config.endpoint_url(), c.url) << c.config.base_url;
}

TEST(Headers, LaterSourceWinsIgnoringCaseAndKeepsItsSpelling) {
  HeaderMap headers = {{"Content-Type", "text/plain"}, {"x-one", "1"}};
  extend_headers_case_insensitive(headers, "content-type", "application/json");
  const std::pair<std::string, std::string> pairs[] = {{"X-ONE", "a"}, {"x-One", "b"}, {"x-two", "2"}};
  extend_headers_case_insensitive(headers, pairs);
  extend_headers_case_insensitive(headers, HeaderMap{{"X-Two", "3"}});
  EXPECT_EQ(headers, (HeaderMap{{"X-Two", "3"}, {"content-type", "application/json"}, {"x-One", "b"}}));
}

TEST(MergeExtraBody, TopLevelOnly) {
  EXPECT_EQ(merge_extra_body(Json{{"a", {{"x", 1}}}, {"b", 1}}, Json{{"a", {{"y", 2}}}, {"c", 3}}),
            (Json{{"a", {{"y", 2}}}, {"b", 1}, {"c", 3}}));
  EXPECT_EQ(merge_extra_body(Json::array({1, 2}), Json{{"c", 3}}), Json::array({1, 2}));
  EXPECT_EQ(merge_extra_body(Json{{"b", 1}}, Json::object()), (Json{{"b", 1}}));
}

TEST(BuildHttpRequest, CombinesConfigOptionsAndBody) {
  HttpModelConfig config = HttpModelConfig::provider_endpoint("https://h.example/v1", "chat/completions");
  config.auth = BearerAuth{"sk-config"};
  config.headers = {{"Authorization", "Bearer from-header"}, {"x-config", "c"}};
  config.extra_body = {{"temperature", 0}, {"seed", 7}};
  config.metadata = {{"provider", "h"}, {"tier", "config"}};
  config.timeout_ms = 30'000;

  HttpRequestOptions options;
  options.headers = {{"AUTHORIZATION", "Bearer from-options"}};
  options.extra_body = {{"temperature", 1}};
  options.metadata = {{"tier", "request"}};
  options.timeout_ms = 1'500;

  const auto request = build_http_request(config, options, Json{{"model", "m"}, {"temperature", 0.5}});
  EXPECT_EQ(request.url, "https://h.example/v1/chat/completions");
  EXPECT_EQ(request.headers, (HeaderMap{{"AUTHORIZATION", "Bearer from-options"},
                                        {"content-type", "application/json"},
                                        {"x-config", "c"}}));
  EXPECT_EQ(request.body, (Json{{"model", "m"}, {"seed", 7}, {"temperature", 1}}));
  EXPECT_EQ(request.metadata, (Json{{"provider", "h"}, {"tier", "request"}}));
  ASSERT_TRUE(request.timeout.has_value());
  EXPECT_EQ(*request.timeout, std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000));
}

TEST(BuildHttpRequest, Defaults) {
  HttpModelConfig config("https://h.example/", "/generate");
  config.auth = HeaderAuth{"X-Api-Key", "k"};
  config.timeout_ms = 2'000;
  const auto from_config = build_http_request(config, {}, Json::array({1}));
  EXPECT_EQ(from_config.url, "https://h.example/generate");
  EXPECT_EQ(from_config.headers, (HeaderMap{{"X-Api-Key", "k"}, {"content-type", "application/json"}}));
  EXPECT_EQ(from_config.body, Json::array({1}));
  EXPECT_EQ(from_config.metadata, Json::object());
  EXPECT_EQ(from_config.timeout, std::chrono::seconds(2));

  config.timeout_ms.reset();
  HttpRequestOptions options;
  options.endpoint_url = "https://other.example//raw/?q=1";
  const auto overridden = build_http_request(config, options, Json::object());
  EXPECT_EQ(overridden.url, "https://other.example//raw/?q=1");
  EXPECT_FALSE(overridden.timeout.has_value());
}

TEST(BuildHttpRequest, EachRequestHasItsOwnCancellationToken) {
  const HttpModelConfig config("https://h.example", "x");
  const auto first = build_http_request(config, {}, Json::object());
  const auto second = build_http_request(config, {}, Json::object());
  first.cancellation_token.cancel();
  EXPECT_TRUE(first.cancellation_token.is_cancelled());
  EXPECT_FALSE(second.cancellation_token.is_cancelled());
}

TEST(HttpRequestOptionsJson, EmptyAndFull) {
  EXPECT_EQ(base::to_json_text(HttpRequestOptions{}), "{}");
  HttpRequestOptions options;
  options.headers = {{"b", "2"}, {"a", "1"}};
  options.extra_body = {{"z", 1}, {"y", 2}};
  options.endpoint_url = "https://h";
  options.timeout_ms = 5;
  options.metadata = {{"m", true}};
  const std::string text = base::to_json_text(options);
  EXPECT_EQ(text, R"({"headers":{"a":"1","b":"2"},"extra_body":{"y":2,"z":1},"endpoint_url":"https://h",)"
                  R"("timeout_ms":5,"metadata":{"m":true}})");
  const auto back = base::from_json_text<HttpRequestOptions>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, options);
  const auto sparse = base::from_json_text<HttpRequestOptions>(R"({"timeout_ms":null,"unknown":1})");
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(*sparse, HttpRequestOptions{});
}

TEST(HttpPresets, Fields) {
  const auto responses = openai_responses_http_config("sk-1");
  EXPECT_EQ(responses.endpoint_url(), "https://api.openai.com/v1/responses");
  EXPECT_EQ(responses.endpoint_path, "responses");
  EXPECT_EQ(responses.api_version, "v1");
  EXPECT_EQ(responses.auth, AuthConfig(BearerAuth{"sk-1"}));
  EXPECT_EQ(responses.retry_policy, RetryPolicy{});
  EXPECT_TRUE(responses.headers.empty());

  const auto chat = openai_chat_http_config("sk-2");
  EXPECT_EQ(chat.endpoint_url(), "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(chat.provider_path, "chat/completions");

  const auto anthropic = anthropic_http_config("ak");
  EXPECT_EQ(anthropic.endpoint_url(), "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(anthropic.auth, AuthConfig(HeaderAuth{"x-api-key", "ak"}));
  EXPECT_EQ(anthropic.headers, (HeaderMap{{"anthropic-version", "2023-06-01"}}));
  const auto request = build_http_request(anthropic, {}, Json::object());
  EXPECT_EQ(request.headers, (HeaderMap{{"anthropic-version", "2023-06-01"},
                                        {"content-type", "application/json"},
                                        {"x-api-key", "ak"}}));
}

TEST(HttpPresets, GeminiKeyTravelsInAHeaderAndTheModelIsOneSegment) {
  const auto plain = gemini_http_config("k", "gemini-2.5-pro");
  EXPECT_EQ(plain.endpoint_path, "models/gemini-2.5-pro:generateContent");
  EXPECT_EQ(plain.provider_path, plain.endpoint_path);
  EXPECT_EQ(plain.api_version, "v1beta");
  EXPECT_EQ(plain.auth, AuthConfig(HeaderAuth{"x-goog-api-key", "k"}));
  EXPECT_EQ(plain.endpoint_url(),
            "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-pro:generateContent");

  // A key or model holding URL syntax cannot reshape the request, and the key never enters the URL.
  const auto hostile = gemini_http_config("a&b=c#d", "m/../x?y#z&w");
  const auto request = build_http_request(hostile, {}, Json::object());
  EXPECT_EQ(request.url,
            "https://generativelanguage.googleapis.com/v1beta/models/m%2F..%2Fx%3Fy%23z%26w:generateContent");
  EXPECT_EQ(request.url.find("a&b"), std::string::npos);
  EXPECT_EQ(request.headers.at("x-goog-api-key"), "a&b=c#d");
}

TEST(PercentEncode, PathSegment) {
  EXPECT_EQ(percent_encode_path_segment("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode_path_segment("a b/c:%\xc3\xa9"), "a%20b%2Fc%3A%25%C3%A9");
}

}  // namespace
}  // namespace quorvantis::model
