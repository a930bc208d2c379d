#include "quorvantis/filters/media_preflight.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/record.hpp"
#include "quorvantis/filters/media_compress.hpp"
#include "quorvantis/filters/media_policy.hpp"
#include "quorvantis/filters/media_walk.hpp"
#include "quorvantis/filters/message.hpp"
#include "quorvantis/media/compression.hpp"

namespace quorvantis::filters::preflight {

namespace {

using model::ContentPart;

// The media type of a part that can carry an inline or referenced payload.
const std::string* counted_media_type(const ContentPart& part) {
  if (const auto* p = std::get_if<model::FileUrl>(&part)) return &p->media_type;
  if (const auto* p = std::get_if<model::BinaryContent>(&part)) return &p->media_type;
  if (const auto* p = std::get_if<model::DataUrl>(&part)) return &p->media_type;
  if (const auto* p = std::get_if<model::ResourceRef>(&part)) return &p->media_type;
  return nullptr;
}

enum class CountedMedia { none, image, video };

// Prefixes compared byte for byte: the counts follow the types as sent.
CountedMedia counted_media(const ContentPart& part) {
  if (std::holds_alternative<model::ImageUrl>(part)) return CountedMedia::image;
  const std::string* type = counted_media_type(part);
  if (!type) return CountedMedia::none;
  if (type->starts_with("image/")) return CountedMedia::image;
  if (type->starts_with("video/")) return CountedMedia::video;
  return CountedMedia::none;
}

// Inspection of one prompt's payloads; the replaced count grows by one per payload removed.
class PromptPreflight {
 public:
  PromptPreflight(const model::MediaPolicy& policy, std::vector<base::Json>& reports, std::uint64_t& replaced)
      : policy_(policy), reports_(reports), replaced_(replaced) {}

  void inspect(ContentPart& part) {
    if (auto* binary = std::get_if<model::BinaryContent>(&part)) {
      const auto preflight = model::MediaPreflight::inspect_with_policy(binary->data, binary->media_type, policy_);
      reports_.push_back(preflight_report(preflight));
      if (preflight.corrected_media_type) binary->media_type = *preflight.corrected_media_type;
      if (!acceptable_media(preflight)) replace(part, replacement_text(preflight));
    } else if (auto* url = std::get_if<model::DataUrl>(&part)) {
      auto parsed = model::parse_data_url(url->data_url);
      if (!parsed) {
        reports_.push_back(base::Json{{"error", parsed.error()}});
        replace(part, fmt::format(fmt::runtime(kDataUrlMediaText), parsed.error()));
        return;
      }
      const auto preflight = model::MediaPreflight::inspect_with_policy(parsed->bytes, parsed->media_type, policy_);
      reports_.push_back(preflight_report(preflight));
      if (const auto& corrected = preflight.corrected_media_type) {
        if (*corrected != parsed->media_type) {
          url->data_url = media::compression::data_url(*corrected, parsed->bytes);
        }
        url->media_type = *corrected;
      }
      if (!acceptable_media(preflight)) replace(part, replacement_text(preflight));
    }
  }

 private:
  void replace(ContentPart& part, std::string text) {
    part = model::TextContent{std::move(text)};
    ++replaced_;
  }

  const model::MediaPolicy& policy_;
  std::vector<base::Json>& reports_;
  std::uint64_t& replaced_;
};

struct MediaCounts {
  std::uint64_t images = 0;
  std::uint64_t videos = 0;

  void add(const std::vector<ContentPart>& content) {
    for (const auto& part : content) {
      const CountedMedia kind = counted_media(part);
      if (kind == CountedMedia::image) ++images;
      if (kind == CountedMedia::video) ++videos;
    }
  }
};

// What the inspection reads: inline payloads of a prompt, data URLs at any depth of a tool value.
bool holds_data_url(const base::Json& value) {
  if (value.is_array()) return std::ranges::any_of(value, holds_data_url);
  if (!value.is_object()) return false;
  const auto url = value.find("data_url");
  if (url != value.end() && url->is_string()) return true;
  return std::ranges::any_of(value, holds_data_url);
}

bool holds_inspected_media(const ConstMediaSite& site) {
  if (const auto* prompt = site.prompt) {
    return std::ranges::any_of(prompt->content, [](const ContentPart& part) {
      return std::holds_alternative<model::BinaryContent>(part) || std::holds_alternative<model::DataUrl>(part);
    });
  }
  // A text holds no data URL, so its value is not read (nor built from a borrowed text).
  const auto& content = site.tool_return->content;
  return !content.is_string() && holds_data_url(content);
}

bool holds_counted_media(const ConstMediaSite& site) {
  return site.prompt && std::ranges::any_of(site.prompt->content, [](const ContentPart& part) {
           return counted_media(part) != CountedMedia::none;
         });
}

// Newest first, so the newest media stay; geometry-bound prompts were counted beforehand and are
// passed over. Returns how many parts were dropped.
std::uint64_t drop_media_over_count_limits(std::vector<model::ModelMessage>& messages,
                                           const model::MediaPolicy& policy, MediaCounts counts) {
  std::uint64_t dropped = 0;
  const auto sites = media_sites(messages, MediaSites::unbound, holds_counted_media);
  for (auto site = sites.rbegin(); site != sites.rend(); ++site) {
    auto* prompt = site->prompt;
    if (!prompt) continue;
    for (auto content = prompt->content.rbegin(); content != prompt->content.rend(); ++content) {
      const CountedMedia kind = counted_media(*content);
      if (kind == CountedMedia::none) continue;
      const bool image = kind == CountedMedia::image;
      const std::uint64_t count = image ? ++counts.images : ++counts.videos;
      const auto& limit = image ? policy.max_images : policy.max_videos;
      if (!limit || count <= *limit) continue;
      const std::string_view text = image ? kImageCountText : kVideoCountText;
      *content = model::TextContent{fmt::format(fmt::runtime(text), *limit)};
      ++dropped;
    }
  }
  return dropped;
}

}  // namespace

PreflightToolOutcome& PreflightToolOutcome::operator+=(PreflightToolOutcome other) {
  reports.insert(reports.end(), std::make_move_iterator(other.reports.begin()),
                 std::make_move_iterator(other.reports.end()));
  changed = changed || other.changed;
  return *this;
}

bool acceptable_media(const model::MediaPreflight& preflight) {
  return !preflight.corrupt && !preflight.over_base64_budget && !preflight.over_dimension_limit &&
         preflight.allowed_by_policy;
}

base::Json preflight_report(const model::MediaPreflight& preflight) {
  auto report = base::try_to_json(preflight);
  return report ? std::move(*report) : base::Json::object();
}

std::string replacement_text(const model::MediaPreflight& preflight) {
  if (preflight.corruption_reason) {
    return fmt::format(fmt::runtime(kCorruptMediaText), *preflight.corruption_reason);
  }
  if (preflight.policy_reason) return fmt::format(fmt::runtime(kPolicyMediaText), *preflight.policy_reason);
  return std::string(kOverLimitMediaText);
}

PreflightToolOutcome preflight_tool_value(base::Json& value, const model::MediaPolicy& policy) {
  PreflightToolOutcome outcome;
  if (value.is_array()) {
    for (auto& element : value) outcome += preflight_tool_value(element, policy);
    return outcome;
  }
  if (!value.is_object()) return outcome;
  const auto url = value.find("data_url");
  if (url == value.end() || !url->is_string()) {
    for (auto& member : value) outcome += preflight_tool_value(member, policy);
    return outcome;
  }
  auto parsed = model::parse_data_url(url->get_ref<const std::string&>());
  if (!parsed) {
    value = compression::system_reminder_object(fmt::format(fmt::runtime(kDataUrlMediaText), parsed.error()));
    outcome.changed = true;
    return outcome;
  }
  const auto declared = value.find("media_type");
  const std::string& declared_type = declared != value.end() && declared->is_string()
                                          ? declared->get_ref<const std::string&>()
                                          : parsed->media_type;
  const auto preflight = model::MediaPreflight::inspect_with_policy(parsed->bytes, declared_type, policy);
  outcome.reports.push_back(preflight_report(preflight));
  if (const auto& corrected = preflight.corrected_media_type) {
    if (*corrected != parsed->media_type) {
      value["data_url"] = media::compression::data_url(*corrected, parsed->bytes);
    }
    value["media_type"] = *corrected;
  }
  if (!acceptable_media(preflight)) {
    value = compression::system_reminder_object(replacement_text(preflight));
    outcome.changed = true;
  }
  return outcome;
}

std::vector<model::ModelMessage> media_preflight_filter(const context::AgentRunState& run,
                                                        const context::AgentContext& context,
                                                        std::vector<model::ModelMessage> messages) {
  const model::MediaPolicy media_policy = policy::media_policy_from_state_and_context(run, context);
  std::vector<base::Json> reports;
  std::uint64_t replaced = 0;
  MediaCounts geometry_bound_counts;
  PromptPreflight prompt_preflight(media_policy, reports, replaced);
  // Geometry-bound prompts are only counted; of the rest, only those holding a payload are written.
  for (const auto& site : media_sites(std::as_const(messages), MediaSites::geometry_bound)) {
    if (site.prompt) geometry_bound_counts.add(site.prompt->content);
  }
  for (const auto& site : media_sites(messages, MediaSites::unbound, holds_inspected_media)) {
    if (auto* prompt = site.prompt) {
      for (auto& content : prompt->content) prompt_preflight.inspect(content);
    } else {
      auto outcome = preflight_tool_value(site.tool_return->content.mutate(), media_policy);
      std::ranges::move(outcome.reports, std::back_inserter(reports));
      if (outcome.changed) ++replaced;
    }
  }
  const std::uint64_t removed =
      replaced + drop_media_over_count_limits(messages, media_policy, geometry_bound_counts);

  if (!reports.empty()) {
    message::request_metadata_mut(messages)[std::string(kMediaPreflightKey)] = base::Json(std::move(reports));
  }
  if (removed != 0) message::request_metadata_mut(messages)[std::string(kMediaReplacementsKey)] = removed;
  return messages;
}

}  // namespace quorvantis::filters::preflight
