#include "quorvantis/filters/media_policy.hpp"

#include <gtest/gtest.h>

namespace quorvantis::filters::policy {
namespace {

using base::Json;

model::MediaPolicy limits_policy(std::uint64_t bytes, std::uint32_t dimension, bool allow_gif) {
  model::MediaPolicy policy;
  policy.max_inline_base64_bytes = bytes;
  policy.max_image_dimension = dimension;
  policy.max_images = 20;
  policy.max_videos = 1;
  policy.allow_gif = allow_gif;
  return policy;
}

TEST(MediaPolicyFromState, StoredPolicyFilledFromTheModelConfiguration) {
  const Json all_flags = {{"allow_gif", true},
                          {"allow_webp", true},
                          {"allow_images", true},
                          {"allow_videos", true},
                          {"allow_documents", true}};
  Json dimension_1024 = all_flags;
  dimension_1024["max_image_dimension"] = 1024;
  Json without_documents = dimension_1024;
  without_documents.erase("allow_documents");
  const Json as_array = Json::array({nullptr, 1024, 3, nullptr, true, false, true, true, true});
  model::MediaPolicy from_array = limits_policy(5'000'000, 1024, true);
  from_array.max_images = 3;
  from_array.allow_webp = false;

  struct Case {
    const char* name;
    std::optional<Json> stored;
    bool support_gif;
    model::MediaPolicy expected;
  };
  const std::vector<Case> cases = {
      {"stored dimension wins, bytes from the configuration", dimension_1024, true,
       limits_policy(5'000'000, 1024, true)},
      {"lacking allow_documents reads as no policy", without_documents, true, limits_policy(5'000'000, 2000, true)},
      {"not a policy at all", Json("big"), true, limits_policy(5'000'000, 2000, true)},
      {"the nine-field array form", as_array, true, from_array},
      {"support_gif false turns GIF off", dimension_1024, false, limits_policy(5'000'000, 1024, false)},
      {"nothing stored", std::nullopt, true, limits_policy(5'000'000, 2000, true)},
  };
  for (const auto& c : cases) {
    context::AgentRunState run;
    if (c.stored) run.metadata[std::string(kMediaPolicyKey)] = *c.stored;
    context::AgentContext context;
    context.model_config.max_image_bytes = 5'000'000;
    context.model_config.max_image_dimension = 2000;
    context.model_config.support_gif = c.support_gif;
    EXPECT_EQ(media_policy_from_state_and_context(run, context), c.expected) << c.name;
  }
}

TEST(MediaPolicyFromState, ZeroCountsAreTakenAndZeroLimitsLeftUnset) {
  context::AgentRunState run;
  context::AgentContext context;
  context.model_config.max_image_bytes = 0;
  context.model_config.max_image_dimension = 0;
  context.model_config.max_images = 0;
  context.model_config.max_videos = 0;
  const auto policy = media_policy_from_state_and_context(run, context);
  EXPECT_EQ(policy.max_inline_base64_bytes, std::nullopt);
  EXPECT_EQ(policy.max_image_dimension, std::nullopt);
  EXPECT_EQ(policy.max_images, 0u);
  EXPECT_EQ(policy.max_videos, 0u);

  context.model_config.max_image_dimension = 1ull << 40;
  EXPECT_EQ(media_policy_from_state_and_context(run, context).max_image_dimension, 4294967295u);
}

TEST(GeometryBoundMedia, OnlyTheBooleanTrueMarks) {
  EXPECT_TRUE(geometry_bound_media({{std::string(kGeometryBoundMediaKey), true}}));
  EXPECT_FALSE(geometry_bound_media({{std::string(kGeometryBoundMediaKey), false}}));
  EXPECT_FALSE(geometry_bound_media({{std::string(kGeometryBoundMediaKey), "true"}}));
  EXPECT_FALSE(geometry_bound_media({{std::string(kGeometryBoundMediaKey), 1}}));
  EXPECT_FALSE(geometry_bound_media({}));
}

}  // namespace
}  // namespace quorvantis::filters::policy
