#include "quorvantis/filters/media_policy.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "quorvantis/base/record.hpp"

namespace quorvantis::filters::policy {

model::MediaPolicy media_policy_from_state_and_context(const context::AgentRunState& run,
                                                       const context::AgentContext& context) {
  model::MediaPolicy policy;
  if (auto stored = run.metadata.find(std::string(kMediaPolicyKey)); stored != run.metadata.end()) {
    if (auto read = base::from_json<model::MediaPolicy>(stored->second)) policy = std::move(*read);
  }
  const context::ModelConfig& config = context.model_config;
  if (!policy.max_inline_base64_bytes && config.max_image_bytes != 0) {
    policy.max_inline_base64_bytes = config.max_image_bytes;
  }
  if (!policy.max_image_dimension && config.max_image_dimension != 0) {
    policy.max_image_dimension = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(config.max_image_dimension, std::numeric_limits<std::uint32_t>::max()));
  }
  if (!policy.max_images) policy.max_images = config.max_images;
  if (!policy.max_videos) policy.max_videos = config.max_videos;
  policy.allow_gif = policy.allow_gif && config.support_gif;
  return policy;
}

bool geometry_bound_media(const base::JsonObject& metadata) {
  // Asked of every prompt and tool return on every walk: most carry no metadata at all.
  if (metadata.empty()) return false;
  const auto found = metadata.find(kGeometryBoundMediaKey);
  return found != metadata.end() && found->second.is_boolean() && found->second.get<bool>();
}

}  // namespace quorvantis::filters::policy
