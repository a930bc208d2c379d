#include "quorvantis/transport/request_options.hpp"

#include <gtest/gtest.h>

namespace quorvantis::transport::request_options {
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

}  // namespace
}  // namespace quorvantis::transport::request_options
