#include "quorvantis/oauth/codex_model.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/providers/provider_testing.hpp"
#include "quorvantis/oauth/oauth_testing.hpp"
#include "quorvantis/transport/websocket_testing.hpp"

namespace quorvantis::oauth {
namespace {

using base::Json;
using transport::websocket_testing::stub;
using test_support::kCodexPath;

// Counts its calls and hands out one fixed token.
class CountingTokenSource final : public OAuthTokenSource {
 public:
  boost::asio::awaitable<OAuthResult<TokenSnapshot>> get_token() override {
    std::lock_guard lock(mutex_);
    ++calls;
    co_return TokenSnapshot{"codex", "token-1", account, std::nullopt, {}};
  }
  boost::asio::awaitable<OAuthResult<TokenSnapshot>> refresh_token() override {
    std::lock_guard lock(mutex_);
    ++calls;
    co_return std::unexpected(OAuthError::missing_refresh_token("codex"));
  }
  int calls = 0;
  OAuthAccount account;

 private:
  std::mutex mutex_;
};

model::ModelCall call(std::string_view settings = "") {
  return model::ModelCall(
      providers::testing::history(
          R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])"),
      providers::testing::settings(settings), model::ModelRequestParameters{},
      model::ModelRequestContext(core::RunId("run_1"), core::ConversationId("conv_1")));
}

std::shared_ptr<CodexOAuthResponsesModel> stub_model(std::shared_ptr<CountingTokenSource> source,
                                                     model::HttpModelConfig config) {
  auto clock = std::make_shared<base::ManualClock>(*base::parse_rfc3339("2026-01-02T03:04:05Z"));
  auto built = codex_model::build_codex_model("gpt-codex", std::move(source), std::move(config), {}, clock);
  EXPECT_TRUE(built.has_value()) << built.error().display();
  return *built;
}

TEST(CodexOAuthResponsesModel, RefusesWholeRequestsWithoutAsking) {
  auto source = std::make_shared<CountingTokenSource>();
  auto model = stub_model(source, model::HttpModelConfig("http://127.0.0.1:9/backend-api/codex", "responses"));
  EXPECT_EQ(async::block_on(model->request(call())).error().display(),
            "transport failed: Codex OAuth Responses API requires streaming. Use request_stream_incremental or a "
            "streaming agent run.");
  EXPECT_EQ(source->calls, 0);
  EXPECT_EQ(model->provider_name(), "codex");
  EXPECT_EQ(model->model_name(), "gpt-codex");
  auto expected_profile = model::ModelProfile::for_protocol(model::ProtocolFamily::open_ai_responses);
  expected_profile.thinking_required = true;
  EXPECT_EQ(model->profile(), expected_profile);
}

TEST(CodexOAuthResponsesModel, StreamsOverTheBackendWebsocket) {
  stub().reset();
  const std::string completed =
      R"({"type":"response.completed","response":{"id":"resp_1","output":[{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"hello"}]}]}})";
  stub().ws_script(kCodexPath, Json::array({Json{{"steps", Json::array({transport::websocket_testing::kRecv,
                                                                         transport::websocket_testing::send(completed)})}}}));
  auto source = std::make_shared<CountingTokenSource>();
  source->account.chatgpt_account_id = "acct-1";
  // Whatever the configuration says of the OAuth provider, the model says "codex".
  model::HttpModelConfig config(stub().url("/backend-api/codex"), "responses");
  config.metadata = Json{{"oauth_provider", "other"}};
  config.max_tokens_field = model::MaxTokensField::omit;
  auto model = stub_model(source, std::move(config));
  EXPECT_EQ(model->client().http_config().metadata["oauth_provider"], "codex");

  auto session = model->start_run_session();
  auto response = async::block_on(session->request_stream_final(call(R"({"max_tokens":100})")));
  ASSERT_TRUE(response.has_value()) << response.error().display();
  EXPECT_EQ(response->text_output(), "hello");

  const auto opened = transport::websocket_testing::connections(stub(), kCodexPath);
  ASSERT_EQ(opened.size(), 1u);
  const Json sent = Json::parse(opened[0]["messages"][0].get<std::string>());
  for (const char* key : {"max_tokens", "max_output_tokens", "max_completion_tokens"}) EXPECT_FALSE(sent.contains(key)) << key;
  EXPECT_EQ(sent["store"], false);
  EXPECT_EQ(sent["instructions"], "");
  EXPECT_EQ(sent["type"], "response.create");
  EXPECT_EQ(sent["client_metadata"], (Json{{"x-codex-ws-stream-request-start-ms", "1767323045000"}}));
  std::map<std::string, std::string> headers;
  for (const auto& pair : opened[0]["headers"]) headers[pair[0].get<std::string>()] = pair[1].get<std::string>();
  EXPECT_EQ(headers["Authorization"], "Bearer token-1");
  EXPECT_EQ(headers["ChatGPT-Account-ID"], "acct-1");
  EXPECT_EQ(headers["originator"], "quorvantis");
}

TEST(CodexOAuthResponsesModel, Builders) {
  auto source = std::make_shared<CountingTokenSource>();
  EXPECT_EQ(codex_model::build_codex_model("m", source, model::HttpModelConfig("https://x.test/a", "responses"),
                                           {{"X-Team", "t"}, {"Authorization", "mine"}})
                .error()
                .display(),
            "transport failed: extra_headers may not override reserved OAuth/Codex header: Authorization");

  for (const std::string name : {"Codex", "openai", ""}) {
    EXPECT_EQ(provider::infer_oauth_model(name, "m").error().display(),
              "transport failed: unknown OAuth provider: " + name);
  }

  // The backend's address is the application's setting; none is built in.
  {
    const base::testing::ScopedEnv unset("QUORVANTIS_CODEX_BASE_URL", std::nullopt);
    EXPECT_EQ(provider::build_codex_model_with_store("gpt-codex", OAuthStore("/nonexistent/auth.json")).error().display(),
              "transport failed: the Codex backend is not configured: set QUORVANTIS_CODEX_BASE_URL");
  }
  const base::testing::ScopedEnv backend("QUORVANTIS_CODEX_BASE_URL", "https://backend.example.test/backend-api/codex");
  // Built over a store that does not exist: nothing is read until a request asks for a token.
  auto model = provider::build_codex_model_with_store("gpt-codex", OAuthStore("/nonexistent/auth.json"));
  ASSERT_TRUE(model.has_value()) << model.error().display();
  const auto& client = (*model)->client();
  EXPECT_EQ(client.http_config().endpoint_url(), "https://backend.example.test/backend-api/codex/responses");
  EXPECT_EQ(client.http_config().max_tokens_field, model::MaxTokensField::omit);
  EXPECT_EQ(client.http_config().metadata, (Json{{"oauth_provider", "codex"}}));
  EXPECT_EQ(client.provider_name(), "codex");
  EXPECT_FALSE(std::filesystem::exists("/nonexistent"));
}

}  // namespace
}  // namespace quorvantis::oauth
