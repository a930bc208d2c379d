#include "quorvantis/filters/media_capability.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "quorvantis/base/ascii.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/filters/media_compress.hpp"
#include "quorvantis/filters/media_walk.hpp"
#include "quorvantis/filters/message.hpp"

namespace quorvantis::filters::capability {

namespace {

constexpr std::array<std::string_view, 5> kDocumentMediaTypes = {
    "application/pdf", "application/msword", "application/epub+zip", "application/vnd.ms-excel",
    "application/vnd.ms-powerpoint"};
constexpr std::string_view kOfficeDocumentPrefix = "application/vnd.openxmlformats-officedocument";

// The kind of a tool value that is a media item, or none when it is not one.
std::optional<MediaTypeKind> tool_value_media_kind(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto kind = value.find("kind");
  if (kind != value.end() && kind->is_string()) {
    if (auto part = base::from_json<model::ContentPart>(value)) return content_part_media_kind(*part);
    if (kind->get_ref<const std::string&>() == model::ImageUrl::kKind) return MediaTypeKind::image;
  }
  const auto media_type = value.find("media_type");
  if (media_type != value.end() && media_type->is_string()) {
    return media_type_kind(media_type->get_ref<const std::string&>());
  }
  return std::nullopt;
}

}  // namespace

std::optional<MediaTypeKind> media_type_kind(std::string_view media_type) {
  const std::string type =
      base::ascii_lowercase(base::trim_white_space(media_type.substr(0, media_type.find(';'))));
  if (type.empty()) return std::nullopt;
  if (type.size() >= 6 && type.starts_with("image/")) return MediaTypeKind::image;
  if (type.starts_with("video/")) return MediaTypeKind::video;
  if (type.starts_with("audio/")) return MediaTypeKind::audio;
  if (std::ranges::find(kDocumentMediaTypes, type) != kDocumentMediaTypes.end() ||
      type.starts_with(kOfficeDocumentPrefix)) {
    return MediaTypeKind::document;
  }
  return std::nullopt;
}

std::optional<MediaTypeKind> content_part_media_kind(const model::ContentPart& part) {
  return std::visit(
      [](const auto& content) -> std::optional<MediaTypeKind> {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, model::TextContent> || std::is_same_v<T, model::CachePoint>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, model::ImageUrl>) {
          return MediaTypeKind::image;
        } else {
          return media_type_kind(content.media_type);
        }
      },
      part);
}

MediaCapabilityFlags MediaCapabilityFlags::from_config(const context::ModelConfig& config) {
  using context::ModelCapability;
  return MediaCapabilityFlags{.images = config.has_capability(ModelCapability::vision),
                              .video = config.has_capability(ModelCapability::video_understanding),
                              .audio = config.has_capability(ModelCapability::audio_understanding),
                              .documents = config.has_capability(ModelCapability::document_understanding)};
}

bool MediaCapabilityFlags::allows(MediaTypeKind kind) const {
  switch (kind) {
    case MediaTypeKind::image:
      return images;
    case MediaTypeKind::video:
      return video;
    case MediaTypeKind::audio:
      return audio;
    case MediaTypeKind::document:
      return documents;
  }
  return false;
}

RemovalOutcome RemovalOutcome::one(MediaTypeKind kind) {
  RemovalOutcome outcome;
  switch (kind) {
    case MediaTypeKind::image:
      outcome.images = 1;
      break;
    case MediaTypeKind::video:
      outcome.videos = 1;
      break;
    case MediaTypeKind::audio:
      outcome.audios = 1;
      break;
    case MediaTypeKind::document:
      outcome.documents = 1;
      break;
  }
  return outcome;
}

RemovalOutcome& RemovalOutcome::operator+=(const RemovalOutcome& other) {
  images += other.images;
  videos += other.videos;
  audios += other.audios;
  documents += other.documents;
  return *this;
}

std::vector<std::string> RemovalOutcome::reminders() const {
  std::vector<std::string> texts;
  if (images > 0) texts.emplace_back(kFilteredImageReminder);
  if (videos > 0) texts.emplace_back(kFilteredVideoReminder);
  if (audios > 0) texts.emplace_back(kFilteredAudioReminder);
  if (documents > 0) texts.emplace_back(kFilteredDocumentReminder);
  return texts;
}

RemovalOutcome filter_content_parts(std::vector<model::ContentPart>& parts, const MediaCapabilityFlags& flags) {
  RemovalOutcome outcome;
  std::erase_if(parts, [&](const model::ContentPart& part) {
    const auto kind = content_part_media_kind(part);
    if (!kind || flags.allows(*kind)) return false;
    outcome += RemovalOutcome::one(*kind);
    return true;
  });
  return outcome;
}

RemovalOutcome filter_tool_value(base::Json& value, const MediaCapabilityFlags& flags) {
  if (const auto kind = tool_value_media_kind(value)) {
    if (flags.allows(*kind)) return {};
    const RemovalOutcome removed = RemovalOutcome::one(*kind);
    value = removed.reminders().front();
    return removed;
  }
  RemovalOutcome outcome;
  if (value.is_array()) {
    base::Json kept = base::Json::array();
    for (auto& element : value) {
      const RemovalOutcome inner = filter_tool_value(element, flags);
      outcome += inner;
      if (!(element.is_string() && !inner.empty())) kept.push_back(std::move(element));
    }
    for (auto& reminder : outcome.reminders()) kept.push_back(std::move(reminder));
    value = std::move(kept);
  } else if (value.is_object()) {
    for (auto& member : value) outcome += filter_tool_value(member, flags);
  }
  return outcome;
}

namespace {

// Whether `filter_tool_value` would remove anything from the value.
bool removes_tool_media(const base::Json& value, const MediaCapabilityFlags& flags) {
  if (const auto kind = tool_value_media_kind(value)) return !flags.allows(*kind);
  if (!value.is_array() && !value.is_object()) return false;
  return std::ranges::any_of(value, [&](const base::Json& inner) { return removes_tool_media(inner, flags); });
}

// Only the sites that lose a part are written: the rest of the history stays shared.
bool removes_site_media(const ConstMediaSite& site, const MediaCapabilityFlags& flags) {
  if (const auto* prompt = site.prompt) {
    return std::ranges::any_of(prompt->content, [&](const model::ContentPart& part) {
      const auto kind = content_part_media_kind(part);
      return kind && !flags.allows(*kind);
    });
  }
  return compression::any_tool_return_value(
      *site.tool_return, [&](const base::Json& value) { return removes_tool_media(value, flags); });
}

}  // namespace

std::vector<model::ModelMessage> media_capability_filter(const context::AgentContext& context,
                                                         std::vector<model::ModelMessage> messages) {
  const auto flags = MediaCapabilityFlags::from_config(context.model_config);
  if (flags.all() || messages.empty()) return messages;

  std::uint64_t total = 0;
  const auto removes = [&](const ConstMediaSite& site) { return removes_site_media(site, flags); };
  for (const auto& site : media_sites(messages, MediaSites::unbound, removes)) {
    if (auto* prompt = site.prompt) {
      const RemovalOutcome outcome = filter_content_parts(prompt->content, flags);
      for (auto& reminder : outcome.reminders()) {
        prompt->content.emplace_back(model::TextContent{std::move(reminder)});
      }
      total += outcome.total();
      continue;
    }
    auto& tool = *site.tool_return;
    total += filter_tool_value(tool.content.mutate(), flags).total();
    if (tool.user_content) total += filter_tool_value(*tool.user_content, flags).total();
    const auto stored = tool.private_metadata.find(std::string(compression::kToolReturnContentPartsKey));
    if (stored != tool.private_metadata.end()) total += filter_tool_value(stored->second, flags).total();
  }
  if (total != 0) message::request_metadata_mut(messages)[std::string(kCapabilityReplacementsKey)] = total;
  return messages;
}

}  // namespace quorvantis::filters::capability
