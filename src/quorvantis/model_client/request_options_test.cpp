#include "quorvantis/model_client/request_options.hpp"

#include <gtest/gtest.h>

namespace quorvantis::model_client::request_options {
namespace {

using base::Json;
using model::GoogleCloudServiceTier;
using model::ServiceTier;
using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(GoogleCloudServiceTierHeaders, TierAndServiceTier) {
  const std::string request = "X-Vertex-AI-LLM-Request-Type";
  const std::string shared = "X-Vertex-AI-LLM-Shared-Request-Type";
  struct Case {
    std::optional<GoogleCloudServiceTier> cloud;
    std::optional<ServiceTier> tier;
    Headers expected;
  };
  const std::vector<Case> cases = {
      // Once the Google setting is there it alone decides.
      {GoogleCloudServiceTier::pt_then_on_demand, ServiceTier::flex, {}},
      {GoogleCloudServiceTier::pt_only, ServiceTier::priority, {{request, "dedicated"}}},
      {GoogleCloudServiceTier::pt_then_flex, std::nullopt, {{shared, "flex"}}},
      {GoogleCloudServiceTier::pt_then_priority, ServiceTier::flex, {{shared, "priority"}}},
      {GoogleCloudServiceTier::on_demand, ServiceTier::priority, {{request, "shared"}}},
      {GoogleCloudServiceTier::flex_only, std::nullopt, {{request, "shared"}, {shared, "flex"}}},
      {GoogleCloudServiceTier::priority_only, ServiceTier::flex, {{request, "shared"}, {shared, "priority"}}},
      {std::nullopt, ServiceTier::flex, {{shared, "flex"}}},
      {std::nullopt, ServiceTier::priority, {{shared, "priority"}}},
      {std::nullopt, ServiceTier::auto_, {}},
      {std::nullopt, ServiceTier::default_, {}},
      {std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    for (const bool with_block : {false, true}) {
      if (c.cloud && !with_block) continue;
      model::ModelSettings settings;
      settings.service_tier = c.tier;
      if (with_block) {
        settings.provider_settings.google.emplace();
        settings.provider_settings.google->cloud_service_tier = c.cloud;
      }
      EXPECT_EQ(google_cloud_service_tier_headers(settings), c.expected)
          << (c.cloud ? static_cast<int>(*c.cloud) : -1) << " " << (c.tier ? static_cast<int>(*c.tier) : -1);
    }
  }
}

TEST(OpenAiPromptCache, MetadataIntoTheBody) {
  struct Case {
    const char* name;
    Json metadata;
    Json body;
    bool affinity;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"key from metadata, trimmed", {{"quorvantis.prompt_cache_key", " k1 "}}, Json::object(), false,
       {{"prompt_cache_key", "k1"}}},
      {"the body's key stays", {{"quorvantis.prompt_cache_key", "k1"}}, {{"prompt_cache_key", "mine"}}, true,
       {{"prompt_cache_key", "mine"}}},
      {"blank key falls through to the affinity id",
       {{"quorvantis.prompt_cache_key", "  "}, {"quorvantis.prompt_cache_affinity_id", " conv/1 "}}, Json::object(), true,
       {{"prompt_cache_key", "qv_conv_1"}}},
      {"no affinity key without the flag", {{"quorvantis.prompt_cache_affinity_id", "conv"}}, Json::object(), false,
       Json::object()},
      {"a number is not usable", {{"quorvantis.prompt_cache_key", 5}, {"quorvantis.prompt_cache_retention", 7}},
       Json::object(), false, Json::object()},
      {"retention trimmed, independent of the key",
       {{"quorvantis.prompt_cache_retention", " 24h "}}, {{"prompt_cache_key", "mine"}}, false,
       {{"prompt_cache_key", "mine"}, {"prompt_cache_retention", "24h"}}},
      {"the body's retention stays", {{"quorvantis.prompt_cache_retention", "24h"}},
       {{"prompt_cache_retention", "in_memory"}}, false, {{"prompt_cache_retention", "in_memory"}}},
  };
  for (const auto& c : cases) {
    Json body = c.body;
    apply_openai_prompt_cache_metadata(c.metadata, body, c.affinity);
    EXPECT_EQ(body, c.expected) << c.name;
  }
}

TEST(OpenAiPromptCache, Validation) {
  const Json options = {{"prompt_cache_options", Json::object()}};
  const Json both = {{"prompt_cache_options", Json::object()}, {"prompt_cache_retention", "24h"}};
  const std::string refused_both =
      "message mapping failed: OpenAI prompt_cache_retention and prompt_cache_options cannot both be sent";
  struct Case {
    const char* model;
    Json body;
    std::string expected;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"gpt-5.6", options, ""},
      {" OpenAI:Org/GPT-5-6-mini ", options, ""},
      {"gpt-5.6", both, refused_both},
      {"gpt-4o", both, refused_both},
      {"gpt-5.5", options, "message mapping failed: gpt-5.5 does not support OpenAI prompt_cache_options"},
      {"gpt-5", options, "message mapping failed: gpt-5 does not support OpenAI prompt_cache_options"},
      {"gpt-4o", {{"prompt_cache_retention", "24h"}, {"prompt_cache_key", "k"}}, ""},
  };
  for (const auto& c : cases) {
    auto result = validate_openai_prompt_cache_fields(c.model, c.body);
    EXPECT_EQ(result ? std::string() : result.error().display(), c.expected) << c.model;
  }
}


ClientFacts facts(model::ProtocolFamily family, std::string provider = "openai", std::string model_name = "gpt-4o") {
  return ClientFacts{std::move(provider), std::move(model_name), model::ModelProfile::for_protocol(family)};
}

TEST(ProviderPolicySettings, ReasoningDropsSampling) {
  using model::ProtocolFamily;
  model::ModelSettings sampling;
  sampling.temperature = 0.2;
  sampling.top_p = 0.9;
  sampling.top_k = 5;
  sampling.presence_penalty = 0.1;
  sampling.frequency_penalty = 0.3;
  sampling.logit_bias = {{"42", 1}};
  sampling.max_tokens = 100;
  struct Case {
    const char* name;
    ProtocolFamily family;
    std::string effort;
    std::optional<std::string> mode;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"chat high", ProtocolFamily::open_ai_chat_completions, "high", std::nullopt, true},
      {"responses high", ProtocolFamily::open_ai_responses, "high", std::nullopt, true},
      {"anthropic high", ProtocolFamily::anthropic_messages, "high", std::nullopt, true},
      {"effort none", ProtocolFamily::open_ai_responses, "none", std::nullopt, false},
      {"effort off", ProtocolFamily::open_ai_responses, "off", std::nullopt, false},
      {"effort disabled", ProtocolFamily::anthropic_messages, "disabled", std::nullopt, false},
      {"empty effort", ProtocolFamily::open_ai_responses, "", std::nullopt, false},
      {"mode disabled", ProtocolFamily::open_ai_responses, "high", "disabled", false},
      {"mode off", ProtocolFamily::open_ai_chat_completions, "high", "off", false},
      {"mode adaptive", ProtocolFamily::anthropic_messages, "high", "adaptive", true},
      {"gemini keeps", ProtocolFamily::gemini_generate_content, "high", std::nullopt, false},
      {"bedrock keeps", ProtocolFamily::bedrock_converse, "high", std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::optional<model::ModelSettings> settings = sampling;
    settings->thinking = model::ThinkingSettings{};
    settings->thinking->effort = c.effort;
    settings->thinking->mode = c.mode;
    const auto before = settings;
    auto policy = wire::provider_policy_settings(settings, model::ModelProfile::for_protocol(c.family));
    EXPECT_EQ(settings, before) << c.name;
    ASSERT_EQ(policy.has_value(), c.dropped) << c.name;
    if (!policy) continue;
    auto expected = *settings;
    expected.temperature.reset();
    expected.top_p.reset();
    expected.top_k.reset();
    expected.presence_penalty.reset();
    expected.frequency_penalty.reset();
    expected.logit_bias.clear();
    EXPECT_EQ(*policy, expected) << c.name;
  }
  // No thinking, or no settings: nothing to replace.
  EXPECT_FALSE(wire::provider_policy_settings(sampling, model::ModelProfile::for_protocol(ProtocolFamily::open_ai_responses)));
  EXPECT_FALSE(wire::provider_policy_settings(std::nullopt, model::ModelProfile::for_protocol(ProtocolFamily::open_ai_responses)));
}

TEST(RequestOptions, HeadersBodyTimeoutAndMetadata) {
  using model::ProtocolFamily;
  model::ModelRequestContext context(core::RunId("run_1"), core::ConversationId(""));
  context.llm_trace_metadata = {{"trace", "t"}};
  model::ModelSettings settings;
  settings.provider_settings.anthropic.emplace();
  settings.provider_settings.anthropic->betas = {"b1", "b2"};
  settings.provider_settings.gateway.emplace();
  settings.provider_settings.gateway->x_session_id = "gs";
  settings.provider_settings.gateway->extra_headers = {{"X-Gateway", "g"}, {"X-Session-Id", "from-gateway"}};
  settings.provider_settings.codex.emplace();
  settings.provider_settings.codex->session_id = "s1";
  settings.provider_settings.codex->thread_id = "t1";
  settings.provider_settings.google.emplace();
  settings.provider_settings.google->cloud_service_tier = model::GoogleCloudServiceTier::pt_only;
  settings.extra_headers = {{"X-Trace", "a"}, {"X-Gateway", "settings"}};
  settings.extra_body = {{"a", "settings"}, {"b", "settings"}, {"c", "settings"}};
  settings.timeout_ms = 60000;
  model::PreparedModelRequest prepared;
  prepared.params.http.headers = {{"x-trace", "b"}};
  prepared.params.http.extra_body = {{"b", "http"}, {"c", "http"}};
  prepared.params.http.endpoint_url = "https://override.example/v1";
  prepared.params.http.timeout_ms = 5000;
  prepared.params.http.metadata = {{"m", "http"}, {"quorvantis.run_id", "stale"}};
  prepared.params.extra_body = {{"c", "params"}};
  prepared.params.metadata = {{"m", "params"}};

  const auto anthropic = request_options(facts(ProtocolFamily::anthropic_messages, "anthropic"), context, settings, prepared);
  EXPECT_EQ(anthropic.headers, (model::HeaderMap{{"X-Gateway", "settings"}, {"X-Session-Id", "from-gateway"},
                                                 {"anthropic-beta", "b1,b2"}, {"x-trace", "b"}}));
  EXPECT_EQ(anthropic.extra_body, (Json{{"a", "settings"}, {"b", "http"}, {"c", "params"}}));
  EXPECT_EQ(anthropic.endpoint_url, "https://override.example/v1");
  EXPECT_EQ(anthropic.timeout_ms, 5000u);
  EXPECT_EQ(anthropic.metadata, (Json{{"m", "params"}, {"trace", "t"}, {"quorvantis.run_id", "run_1"},
                                      {"quorvantis.conversation_id", ""}, {"provider.codex.session_id", "s1"},
                                      {"provider.codex.thread_id", "t1"}}));

  // The Vertex tier headers only for "google-cloud" with Gemini; betas only for Anthropic.
  const auto vertex = request_options(facts(ProtocolFamily::gemini_generate_content, "google-cloud"), context, settings, prepared);
  EXPECT_EQ(vertex.headers.at("X-Vertex-AI-LLM-Request-Type"), "dedicated");
  EXPECT_FALSE(vertex.headers.contains("anthropic-beta"));
  const auto gemini = request_options(facts(ProtocolFamily::gemini_generate_content, "google"), context, settings, prepared);
  EXPECT_FALSE(gemini.headers.contains("X-Vertex-AI-LLM-Request-Type"));
  settings.provider_settings.anthropic->betas.clear();
  EXPECT_FALSE(request_options(facts(ProtocolFamily::anthropic_messages), context, settings, prepared).headers.contains("anthropic-beta"));

  // Timeouts: the parameters' over the settings', the settings' alone, then none.
  prepared.params.http.timeout_ms.reset();
  EXPECT_EQ(request_options(facts(ProtocolFamily::open_ai_chat_completions), context, settings, prepared).timeout_ms, 60000u);
  const auto bare = request_options(facts(ProtocolFamily::open_ai_chat_completions), context, std::nullopt,
                                    model::PreparedModelRequest{});
  EXPECT_EQ(bare.timeout_ms, std::nullopt);
  EXPECT_EQ(bare.headers, model::HeaderMap{});
  EXPECT_EQ(bare.metadata,
            (Json{{"quorvantis.conversation_id", ""}, {"quorvantis.run_id", "run_1"}, {"trace", "t"}}));
}

TEST(FinalizeHttpRequest, PromptCacheAndVertexServiceTier) {
  using model::ProtocolFamily;
  auto finalized = [](const ClientFacts& client, Json body, Json metadata = Json::object()) {
    transport::types::HttpRequest request;
    request.body = std::move(body);
    request.metadata = std::move(metadata);
    auto result = finalize_http_request(client, request);
    return result ? request.body.dump() : "error: " + result.error().display();
  };
  const Json hint = {{"quorvantis.prompt_cache_key", "k"}};
  EXPECT_EQ(finalized(facts(ProtocolFamily::open_ai_responses), Json::object(), hint), R"({"prompt_cache_key":"k"})");
  EXPECT_EQ(finalized(facts(ProtocolFamily::open_ai_chat_completions), Json::object(), hint), R"({"prompt_cache_key":"k"})");
  EXPECT_EQ(finalized(facts(ProtocolFamily::open_ai_responses, "codex"), Json::object(), hint), "{}");
  EXPECT_EQ(finalized(facts(ProtocolFamily::open_ai_responses, "codex"),
                      Json{{"prompt_cache_retention", "24h"}, {"prompt_cache_options", Json::object()}}),
            "error: message mapping failed: OpenAI prompt_cache_retention and prompt_cache_options cannot both be sent");
  EXPECT_EQ(finalized(facts(ProtocolFamily::anthropic_messages), Json::object(), hint), "{}");
  const Json tiered = {{"serviceTier", "flex"}, {"contents", Json::array()}};
  EXPECT_EQ(finalized(facts(ProtocolFamily::gemini_generate_content, "google-cloud"), tiered), R"({"contents":[]})");
  EXPECT_EQ(finalized(facts(ProtocolFamily::gemini_generate_content, "google"), tiered), tiered.dump());
  EXPECT_EQ(finalized(facts(ProtocolFamily::open_ai_responses), Json::array({1}), hint), "[1]");
}

}  // namespace
}  // namespace quorvantis::model_client::request_options
