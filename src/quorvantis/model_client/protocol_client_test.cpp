#include "quorvantis/model_client/protocol_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/runtime.hpp"
#include "quorvantis/async/sleep.hpp"
#include "quorvantis/base/ascii.hpp"
#include "quorvantis/model/guard.hpp"
#include "quorvantis/model_client/response_stream.hpp"
#include "quorvantis/model_client/sleeper_testing.hpp"
#include "quorvantis/providers/anthropic/response.hpp"
#include "quorvantis/providers/bedrock.hpp"
#include "quorvantis/providers/gemini.hpp"
#include "quorvantis/providers/openai_chat.hpp"
#include "quorvantis/providers/openai_responses/response.hpp"
#include "quorvantis/providers/provider_testing.hpp"
#include "quorvantis/transport/audit_testing.hpp"
#include "quorvantis/transport/stub_server_testing.hpp"

namespace quorvantis::model_client {
namespace {

using base::Json;
using model::ModelError;
using model::ProtocolFamily;
using transport::AuditCaptureMode;
using transport::DefaultHttpClient;
using transport::HttpRequest;
using transport::ModelHttpClient;
using transport::NetworkEnvironment;
using transport::ProviderRequestAuditCapture;
using transport::ProviderRequestAuditPolicy;
using transport::testing::RecordingRecorder;
using transport::testing::stub;
using namespace std::chrono_literals;

std::shared_ptr<ModelHttpClient> http_client() {
  auto made = DefaultHttpClient::create(NetworkEnvironment{}, async::shared_runtime().executor());
  EXPECT_TRUE(made.has_value());
  return *made;
}

using FakeSleeper = transport::testing::RecordingSleeper;

const char* kHistory = R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])";

std::shared_ptr<ProtocolModelClient> client(ProtocolFamily family, std::string provider, std::string path,
                                            model::MaxTokensField field = model::MaxTokensField::automatic,
                                            std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>()) {
  model::HttpModelConfig config(stub().url("/api"), std::move(path));
  config.max_tokens_field = field;
  config.auth = model::BearerAuth{"secret-token"};
  return std::make_shared<ProtocolModelClient>(
      ProtocolModelClient(std::move(provider), "m-1", model::ModelProfile::for_protocol(family), std::move(config),
                          http_client())
          .with_sleeper(std::move(sleeper)));
}

model::ModelRequestContext context() { return model::ModelRequestContext(core::RunId("run_1"), core::ConversationId("conv_1")); }

model::ModelResult<model::ModelResponse> call(const ProtocolModelClient& model, model::ModelRequestParameters params = {},
                                              std::optional<model::ModelRequestContext> ctx = std::nullopt) {
  auto messages = providers::testing::history(kHistory);
  auto settings = providers::testing::settings(R"({"max_tokens":100})");
  auto request_context = ctx ? std::move(*ctx) : context();
  return async::block_on(model.request(model::ModelCall(std::move(messages), std::move(settings), std::move(params),
                                                       std::move(request_context))));
}

Json reply(std::string_view text) { return Json{{"status", 200}, {"body", std::string(text)}}; }
Json failure(int status, std::string_view body = R"({"error":"x"})") {
  return Json{{"status", status}, {"body", std::string(body)}};
}

// The last request the stub recorded on `path`.
Json last_request(std::string_view path) {
  Json found;
  for (const auto& recorded : stub().requests()) {
    if (recorded["path"] == path) found = recorded;
  }
  return found;
}

std::string header(const Json& recorded, std::string_view name) {
  for (const auto& pair : recorded["headers"]) {
    if (base::equals_ignoring_ascii_case(pair[0].get<std::string>(), name)) return pair[1].get<std::string>();
  }
  return "<absent>";
}

class ProtocolModelClientTest : public transport::testing::SharedStubTest<stub> {};

TEST_F(ProtocolModelClientTest, RoundTripPerFamily) {
  using Parser = model::ModelResult<model::ModelResponse> (*)(const Json&);
  struct Case {
    const char* name;
    ProtocolFamily family;
    const char* provider;
    model::MaxTokensField field;
    const char* fixture;
    Parser parse;
    const char* token_key;  // the body's token-limit member, "" for none
  };
  const std::vector<Case> cases = {
      {"chat openai", ProtocolFamily::open_ai_chat_completions, "openai", model::MaxTokensField::automatic,
       "openai_chat/tool_calls_reply.json", &providers::OpenAiChatAdapter::parse_response, "max_completion_tokens"},
      {"chat local", ProtocolFamily::open_ai_chat_completions, "local", model::MaxTokensField::automatic,
       "openai_chat/tool_calls_reply.json", &providers::OpenAiChatAdapter::parse_response, "max_tokens"},
      {"chat configured", ProtocolFamily::open_ai_chat_completions, "openai", model::MaxTokensField::max_tokens,
       "openai_chat/tool_calls_reply.json", &providers::OpenAiChatAdapter::parse_response, "max_tokens"},
      {"responses", ProtocolFamily::open_ai_responses, "openai", model::MaxTokensField::automatic,
       "openai_responses/message_reply.json", &providers::openai_responses::parse_response, "max_output_tokens"},
      {"responses configured", ProtocolFamily::open_ai_responses, "openai", model::MaxTokensField::max_completion_tokens,
       "openai_responses/message_reply.json", &providers::openai_responses::parse_response, "max_completion_tokens"},
      {"responses omitted", ProtocolFamily::open_ai_responses, "openai", model::MaxTokensField::omit,
       "openai_responses/message_reply.json", &providers::openai_responses::parse_response, ""},
      {"anthropic", ProtocolFamily::anthropic_messages, "anthropic", model::MaxTokensField::automatic,
       "anthropic/thinking_text_tool_use_reply.json",
       [](const Json& body) -> model::ModelResult<model::ModelResponse> {
         return providers::anthropic::parse_response(body);
       },
       "max_tokens"},
      {"gemini", ProtocolFamily::gemini_generate_content, "google", model::MaxTokensField::automatic,
       "gemini/reply.json", &providers::GeminiGenerateContentAdapter::parse_response, ""},
      {"bedrock", ProtocolFamily::bedrock_converse, "bedrock", model::MaxTokensField::automatic, "bedrock/reply.json",
       &providers::BedrockConverseAdapter::parse_response, ""},
  };
  for (const auto& c : cases) {
    const std::string fixture = providers::testing::fixture(c.fixture);
    const std::string path = std::string("/api/") + std::to_string(&c - cases.data());
    stub().script(path, Json::array({reply(fixture)}));
    auto model = client(c.family, c.provider, path.substr(5), c.field);
    auto response = call(*model);
    ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().display();
    EXPECT_EQ(*response, *c.parse(Json::parse(fixture))) << c.name;

    const Json sent = last_request(path);
    EXPECT_EQ(sent["method"], "POST") << c.name;
    EXPECT_EQ(header(sent, "authorization"), "Bearer secret-token") << c.name;
    const Json body = Json::parse(sent["body"].get<std::string>());
    ASSERT_TRUE(body.is_object()) << c.name;
    if (*c.token_key != '\0') {
      EXPECT_EQ(body.value(c.token_key, Json()), 100) << c.name << " " << body.dump();
    }
    for (const char* key : {"max_tokens", "max_output_tokens", "max_completion_tokens"}) {
      if (std::string_view(key) != c.token_key) {
        EXPECT_FALSE(body.contains(key)) << c.name << " " << key;
      }
    }
  }
}

TEST_F(ProtocolModelClientTest, RetriesUnderThePolicy) {
  const std::string ok = providers::testing::fixture("openai_chat/tool_calls_reply.json");
  struct Case {
    const char* name;
    std::uint32_t max_attempts;
    Json answers;
    std::vector<long> waits;
    std::string outcome;  // "ok" or the error's display text (a "*" suffix matches a prefix)
  };
  const Json t = failure(503);
  const std::vector<Case> cases = {
      {"four failures then success", 5, Json::array({t, t, t, t, reply(ok)}), {250, 500, 1000, 2000}, "ok"},
      {"five failures", 5, Json::array({t, t, t, t, t}), {250, 500, 1000, 2000},
       "retry attempts exhausted after 5 attempts: *"},
      {"no attempts configured sends once", 0, Json::array({t, reply(ok)}), {}, "retry attempts exhausted after 1 attempts: *"},
      {"400 returned at once", 5, Json::array({failure(400), reply(ok)}), {}, "provider status 400: *"},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("/api/retry") + std::to_string(&c - cases.data());
    stub().script(path, c.answers);
    auto sleeper = std::make_shared<FakeSleeper>();
    model::HttpModelConfig config(stub().url("/api"), path.substr(5));
    config.retry_policy.max_attempts = c.max_attempts;
    ProtocolModelClient model("openai", "m-1", model::ModelProfile::for_protocol(ProtocolFamily::open_ai_chat_completions),
                              std::move(config), http_client());
    model = std::move(model).with_sleeper(sleeper);
    auto response = call(model);
    const std::string got = response ? "ok" : response.error().display();
    if (c.outcome.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.outcome.substr(0, c.outcome.size() - 1))) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.outcome) << c.name;
    }
    EXPECT_EQ(sleeper->waits(), c.waits) << c.name;
    std::size_t sent = 0;
    for (const auto& recorded : stub().requests()) sent += recorded["path"] == path;
    EXPECT_EQ(sent, c.waits.size() + 1) << c.name;
  }
}

// Every attempt of an event stream sends the whole body, the last one (which takes the request
// instead of a copy) included.
TEST_F(ProtocolModelClientTest, EventStreamRetriesSendTheSameBody) {
  const Json body = {{"input", Json::array({{{"role", "user"}, {"content", "hi"}}})}, {"stream", true}};
  const Json t = failure(503);
  const Json events = {{"status", 200}, {"body", "data: {\"n\":1}\n\n"}};
  struct Case {
    std::uint32_t max_attempts;
    Json answers;
    std::size_t sent;
    bool ok;
  };
  const std::vector<Case> cases = {
      {3, Json::array({t, t, events}), 3, true},
      {3, Json::array({t, t, t}), 3, false},
      {1, Json::array({events}), 1, true},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("/api/stream_retry") + std::to_string(&c - cases.data());
    stub().script(path, c.answers);
    HttpRequest request;
    request.url = stub().url(path);
    request.body = body;
    model::RetryPolicy policy;
    policy.max_attempts = c.max_attempts;
    auto stream = async::block_on(
        send_event_stream_with_retries(http_client(), std::make_shared<FakeSleeper>(), policy, std::move(request)));
    ASSERT_EQ(stream.has_value(), c.ok) << path;
    if (c.ok) {
      auto item = async::block_on(stream->recv());
      ASSERT_TRUE(item && *item) << path;
      EXPECT_EQ(take_event_json(std::move(*item)), (Json{{"n", 1}})) << path;
    }
    std::size_t sent = 0;
    for (const auto& recorded : stub().requests()) {
      if (recorded["path"] != path) continue;
      ++sent;
      EXPECT_EQ(Json::parse(recorded["body"].get<std::string>()), body) << path << " attempt " << sent;
    }
    EXPECT_EQ(sent, c.sent) << path;
  }
}

TEST_F(ProtocolModelClientTest, StopsBeforeSending) {
  // Cancelled during a wait between attempts.
  stub().script("/api/cancel", Json::array({failure(503)}));
  auto sleeper = std::make_shared<FakeSleeper>();
  auto ctx = context();
  sleeper->cancel = ctx.cancellation;
  auto model = client(ProtocolFamily::open_ai_chat_completions, "openai", "cancel", model::MaxTokensField::automatic,
                      sleeper);
  auto cancelled = call(*model, {}, std::move(ctx));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), ModelError::cancelled("model request cancellation requested before retry"));

  // Real requests switched off: nothing reaches the stub.
  const auto before = stub().requests().size();
  model::guard::ALLOW_REAL_MODEL_REQUESTS = false;
  auto blocked = call(*client(ProtocolFamily::open_ai_chat_completions, "openai", "blocked"));
  model::guard::ALLOW_REAL_MODEL_REQUESTS = true;
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), ModelError::real_model_request_blocked(stub().url("/api/blocked")));

  // Prompt-cache fields that cannot go together fail before sending.
  model::ModelRequestParameters params;
  params.extra_body = {{"prompt_cache_retention", "24h"}, {"prompt_cache_options", Json::object()}};
  auto conflict = call(*client(ProtocolFamily::open_ai_responses, "openai", "conflict"), params);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().kind(), ModelError::Kind::message_mapping);
  EXPECT_EQ(stub().requests().size(), before);
}

TEST_F(ProtocolModelClientTest, ResponseStreamRequestPerTransport) {
  auto model = client(ProtocolFamily::open_ai_responses, "openai", "responses");
  const Json body = {{"background", true}, {"model", "m-1"}};
  model::HttpRequestOptions options;
  options.metadata = {{"quorvantis.prompt_cache_key", "k"}};
  auto ws = model->build_response_stream_request(body, options, core::CancellationToken{}, true);
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(ws->body, (Json{{"model", "m-1"}, {"prompt_cache_key", "k"}, {"stream", true}, {"type", "response.create"}}));
  EXPECT_EQ(ws->metadata["quorvantis.response_stream_transport"], "websocket");
  auto http = model->build_response_stream_request(body, options, core::CancellationToken{}, false);
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ(http->body, (Json{{"background", true}, {"model", "m-1"}, {"prompt_cache_key", "k"}, {"stream", true}}));
  EXPECT_EQ(http->metadata["quorvantis.response_stream_transport"], "http");
  EXPECT_EQ(http->url, stub().url("/api/responses"));
  // A body that is no object: the websocket form still carries the event members.
  auto bare = model->build_response_stream_request(Json::array(), {}, core::CancellationToken{}, true);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->body, (Json{{"stream", true}, {"type", "response.create"}}));
}

TEST_F(ProtocolModelClientTest, DefaultSettingsAndCollectedStream) {
  auto model = ProtocolModelClient("openai", "m-1", model::ModelProfile::for_protocol(ProtocolFamily::open_ai_chat_completions),
                                   model::HttpModelConfig(stub().url("/api"), "stream"), http_client());
  model::ModelSettings first;
  first.temperature = 0.1;
  model::ModelSettings second;
  second.top_p = 0.5;
  model = std::move(model).with_default_settings(first).with_default_settings(second);
  EXPECT_EQ(model.default_settings(), second);

  const std::string ok = providers::testing::fixture("openai_chat/tool_calls_reply.json");
  stub().script("/api/stream", Json::array({reply(ok)}));
  auto shared = std::make_shared<ProtocolModelClient>(std::move(model));
  auto messages = providers::testing::history(kHistory);
  auto events = async::block_on(shared->request_stream(
      model::ModelCall(std::move(messages), std::nullopt, model::ModelRequestParameters{}, context())));
  ASSERT_TRUE(events.has_value()) << events.error().display();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(std::get<model::ModelResponse>(events->front()),
            *providers::OpenAiChatAdapter::parse_response(Json::parse(ok)));
  const Json body = Json::parse(last_request("/api/stream")["body"].get<std::string>());
  EXPECT_EQ(body["top_p"], 0.5);
  EXPECT_FALSE(body.contains("temperature"));
}

TEST_F(ProtocolModelClientTest, AuditsBeforeSending) {
  auto recorder = std::make_shared<RecordingRecorder>();
  ProviderRequestAuditPolicy policy(Json("[redacted]"), {"Authorization"}, {"MODEL"}, AuditCaptureMode::redacted,
                                    AuditCaptureMode::redacted);
  model::HttpModelConfig config(stub().url("/api"), "audited");
  config.auth = model::BearerAuth{"secret-token"};
  config.timeout_ms = 1500;
  const std::string ok = providers::testing::fixture("openai_chat/tool_calls_reply.json");
  stub().script("/api/audited", Json::array({reply(ok)}));
  auto model = std::make_shared<ProtocolModelClient>(
      ProtocolModelClient("openai", "m-1", model::ModelProfile::for_protocol(ProtocolFamily::open_ai_chat_completions),
                          std::move(config), http_client())
          .with_audit(ProviderRequestAuditCapture{recorder, policy}));
  ASSERT_TRUE(call(*model).has_value());
  ASSERT_EQ(recorder->records.size(), 1u);
  const auto& record = recorder->records.front();
  EXPECT_EQ(record.provider, "openai");
  EXPECT_EQ(record.model, "m-1");
  EXPECT_FALSE(record.streamed);
  EXPECT_EQ(record.url, stub().url("/api/audited"));
  ASSERT_TRUE(record.headers.has_value());
  for (const auto& [name, value] : *record.headers) {
    if (base::equals_ignoring_ascii_case(name, "authorization")) {
      EXPECT_EQ(value, "\"[redacted]\"");
    }
    EXPECT_EQ(value.find("secret-token"), std::string::npos) << name;
  }
  EXPECT_EQ(record.body->at("model"), "[redacted]");
  EXPECT_EQ(record.timeout_ms, 1500u);
  EXPECT_EQ(record.metadata["quorvantis.run_id"], "run_1");
}

}  // namespace
}  // namespace quorvantis::model_client
