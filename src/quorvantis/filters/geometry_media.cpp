#include "quorvantis/filters/geometry_media.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/filters/media_compress.hpp"
#include "quorvantis/filters/media_policy.hpp"
#include "quorvantis/filters/media_walk.hpp"
#include "quorvantis/model/media.hpp"

namespace quorvantis::filters::geometry {

namespace {

using Messages = std::vector<model::ModelMessage>;

std::unexpected<std::string> geometry_refusal(std::string_view reason) {
  return std::unexpected(safety_error(reason));
}

std::optional<std::string> prompt_tool_call_id(const base::JsonObject& metadata) {
  const auto found = metadata.find(std::string(kPromptToolCallIdKey));
  if (found == metadata.end() || !found->second.is_string()) return std::nullopt;
  return found->second.get<std::string>();
}

// Bytes that are exactly an image of their declared type.
std::expected<void, std::string> check_exact_image(std::span<const std::uint8_t> bytes,
                                                   const std::string& declared) {
  const auto preflight = model::MediaPreflight::inspect(bytes, declared);
  if (preflight.corrupt) {
    return geometry_refusal(preflight.corruption_reason.value_or(std::string(kNotStructurallyValidImage)));
  }
  if (!model::is_image_kind(preflight.detected_kind)) return geometry_refusal(kNotStructurallyValidImage);
  if (preflight.media_type_corrected) return geometry_refusal(kMimeTypeMismatch);
  return {};
}

// Adds one exact inline image of a geometry-bound prompt to its candidate; text and cache points
// are passed over.
std::expected<void, std::string> add_geometry_image(GeometryCandidate& candidate, const model::ContentPart& part) {
  if (std::holds_alternative<model::TextContent>(part) || std::holds_alternative<model::CachePoint>(part)) {
    return {};
  }
  auto add = [&](std::span<const std::uint8_t> bytes,
                 const std::string& declared) -> std::expected<void, std::string> {
    auto size = geometry_base64_size(bytes.size());
    if (!size) return base::forward_error(size);
    auto sum = geometry_checked_add(candidate.base64_bytes, *size, kByteAccountingOverflowed);
    if (!sum) return base::forward_error(sum);
    candidate.base64_bytes = *sum;
    if (auto exact = check_exact_image(bytes, declared); !exact) return exact;
    ++candidate.image_count;
    return {};
  };
  const auto* binary = std::get_if<model::BinaryContent>(&part);
  if (binary && binary->media_type.starts_with("image/")) {
    return add(binary->data, binary->media_type);
  }
  if (const auto* url = std::get_if<model::DataUrl>(&part); url && url->media_type.starts_with("image/")) {
    auto parsed = model::parse_data_url(url->data_url);
    if (!parsed) return geometry_refusal(fmt::format(fmt::runtime(kInvalidDataUrl), parsed.error()));
    if (!parsed->media_type.starts_with("image/")) return geometry_refusal(kDataUrlNotImage);
    return add(parsed->bytes, url->media_type);
  }
  return geometry_refusal(kNotExactInlineImage);
}

// The first candidate kept, newest first: the newest always, then earlier ones while the count and
// byte sums (saturating) stay within the limits. The first that does not fit ends the run.
std::size_t first_retained_candidate(const std::vector<GeometryCandidate>& candidates,
                                     const context::ModelConfig& config) {
  std::size_t first = candidates.size() - 1;
  std::uint64_t images = candidates.back().image_count;
  std::uint64_t bytes = candidates.back().base64_bytes;
  for (std::size_t i = first; i-- > 0;) {
    images = base::saturating_add(images, candidates[i].image_count);
    bytes = base::saturating_add(bytes, candidates[i].base64_bytes);
    if (images > config.max_images || (config.max_image_bytes != 0 && bytes > config.max_image_bytes)) break;
    first = i;
  }
  return first;
}

// Removes the dropped prompts, the references of their tool returns, and every request left
// without parts. True when anything was removed.
bool remove_dropped_geometry_prompts(Messages& messages, std::span<const GeometryCandidate> dropped) {
  std::set<std::pair<std::size_t, std::size_t>> positions;
  std::set<std::string, std::less<>> tool_call_ids;
  for (const auto& candidate : dropped) {
    positions.emplace(candidate.message_index, candidate.part_index);
    if (candidate.tool_call_id) tool_call_ids.insert(*candidate.tool_call_id);
  }
  bool removed = false;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    auto* request = std::get_if<model::ModelRequest>(&messages[m]);
    if (!request) continue;
    const auto& parts = std::as_const(request->parts);
    const auto dropped = [&](std::size_t p) {
      return std::holds_alternative<model::UserPromptPart>(parts[p]) && positions.contains({m, p});
    };
    const auto unbinds = [&](std::size_t p) {
      const auto* tool = std::get_if<model::ToolReturnPart>(&parts[p]);
      return tool && tool_call_ids.contains(tool->tool_call_id) && policy::geometry_bound_media(tool->private_metadata);
    };
    bool touched = false;
    for (std::size_t p = 0; p < parts.size() && !touched; ++p) touched = dropped(p) || unbinds(p);
    // Messages left alone keep sharing their parts.
    if (!touched) continue;
    removed = true;
    std::vector<model::ModelRequestPart> kept;
    kept.reserve(parts.size());
    for (std::size_t p = 0; p < parts.size(); ++p) {
      if (dropped(p)) continue;
      const bool unbind = unbinds(p);
      kept.push_back(parts[p]);
      if (!unbind) continue;
      auto& tool = std::get<model::ToolReturnPart>(kept.back());
      for (const std::string_view key :
           {compression::kToolReturnContentPartsKey, kToolReturnPromptKey, policy::kGeometryBoundMediaKey}) {
        tool.private_metadata.erase(std::string(key));
      }
    }
    request->parts = std::move(kept);
  }
  const auto empty_requests = std::erase_if(messages, [](const model::ModelMessage& message) {
    const auto* request = std::get_if<model::ModelRequest>(&message);
    return request && request->parts.empty();
  });
  return removed || empty_requests > 0;
}

}  // namespace

std::string safety_error(std::string_view reason) {
  return fmt::format(fmt::runtime(kGeometrySafetyError), reason);
}

std::expected<std::uint64_t, std::string> geometry_checked_add(std::uint64_t a, std::uint64_t b,
                                                              std::string_view overflow_reason) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return geometry_refusal(overflow_reason);
  return sum;
}

std::expected<std::uint64_t, std::string> geometry_base64_size(std::uint64_t raw_bytes) {
  const std::uint64_t groups = raw_bytes / 3 + (raw_bytes % 3 != 0 ? 1 : 0);
  std::uint64_t size = 0;
  if (__builtin_mul_overflow(groups, std::uint64_t{4}, &size)) return geometry_refusal(kByteAccountingOverflowed);
  return size;
}

std::expected<std::vector<GeometryCandidate>, std::string> geometry_candidates(const Messages& messages) {
  std::vector<GeometryCandidate> candidates;
  for (const auto& site : media_sites(messages, MediaSites::geometry_bound)) {
    const auto* prompt = site.prompt;
    if (!prompt) continue;
    GeometryCandidate candidate{.tool_call_id = prompt_tool_call_id(prompt->metadata),
                                .message_index = site.message_index,
                                .part_index = site.part_index};
    for (const auto& content : prompt->content) {
      if (auto added = add_geometry_image(candidate, content); !added) return base::forward_error(added);
    }
    if (candidate.image_count == 0) return geometry_refusal(kNoExactInlineImage);
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

std::expected<void, std::string> admit_retained_geometry_media(const std::vector<GeometryCandidate>& retained,
                                                               const Messages& messages,
                                                               const context::ModelConfig& config) {
  if (!config.has_capability(context::ModelCapability::vision)) return geometry_refusal(kNoImageCapability);
  std::uint64_t images = 0;
  for (const auto& candidate : retained) {
    auto sum = geometry_checked_add(images, candidate.image_count, kImageCountOverflowed);
    if (!sum) return base::forward_error(sum);
    images = *sum;
  }
  if (images > config.max_images) {
    return geometry_refusal(fmt::format(fmt::runtime(kRetainedCountExceeded), images, config.max_images));
  }
  if (config.max_image_bytes != 0) {
    std::uint64_t bytes = 0;
    for (const auto& candidate : retained) {
      if (candidate.base64_bytes > config.max_image_bytes) {
        return geometry_refusal(
            fmt::format(fmt::runtime(kPromptBytesExceeded), candidate.base64_bytes, config.max_image_bytes));
      }
    }
    for (const auto& candidate : retained) {
      auto sum = geometry_checked_add(bytes, candidate.base64_bytes, kByteAccountingOverflowed);
      if (!sum) return base::forward_error(sum);
      bytes = *sum;
    }
    if (bytes > config.max_image_bytes) {
      return geometry_refusal(fmt::format(fmt::runtime(kAggregateBytesExceeded), bytes, config.max_image_bytes));
    }
  }
  if (config.max_image_dimension == 0) return {};
  auto within = [&](std::span<const std::uint8_t> bytes) {
    const auto dimensions = model::detect_image_dimensions(bytes, model::detect_media_kind(bytes));
    return dimensions && dimensions->width <= config.max_image_dimension &&
           dimensions->height <= config.max_image_dimension;
  };
  for (const auto& site : media_sites(messages, MediaSites::geometry_bound)) {
    if (!site.prompt) continue;
    for (const auto& content : site.prompt->content) {
      bool fits = true;
      if (const auto* binary = std::get_if<model::BinaryContent>(&content)) {
        fits = within(binary->data);
      } else if (const auto* url = std::get_if<model::DataUrl>(&content)) {
        if (auto parsed = model::parse_data_url(url->data_url)) fits = within(parsed->bytes);
      }
      if (!fits) {
        return geometry_refusal(fmt::format(fmt::runtime(kDimensionExceeded), config.max_image_dimension));
      }
    }
  }
  return {};
}

std::expected<Messages, std::string> geometry_media_admission_filter(context::AgentRunState& run,
                                                                     context::AgentContext& context,
                                                                     Messages messages) {
  auto candidates = geometry_candidates(messages);
  if (!candidates) return base::forward_error(std::move(candidates));
  if (candidates->empty()) return messages;

  const context::ModelConfig& config = context.model_config;
  const std::size_t first_retained = first_retained_candidate(*candidates, config);
  const std::span<const GeometryCandidate> dropped(candidates->data(), first_retained);
  if (remove_dropped_geometry_prompts(messages, dropped) && run.message_history != messages) {
    // Copied before admission: a refusal below leaves the stored histories without the dropped prompts.
    model::MessageHistory shared(Messages{messages});
    run.message_history = shared;
    context.message_history = std::move(shared);
  }

  auto retained = geometry_candidates(messages);
  if (!retained) return base::forward_error(std::move(retained));
  if (retained->empty()) return messages;
  if (auto admitted = admit_retained_geometry_media(*retained, messages, config); !admitted) {
    return base::forward_error(std::move(admitted));
  }
  return messages;
}

}  // namespace quorvantis::filters::geometry
