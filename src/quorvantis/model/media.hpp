#pragma once
// What an inline media payload really is, read from its bytes alone: kind by magic bytes, image size
// from the header, structural damage, and whether a media policy admits it. Pixels are never decoded.

#include <boost/describe/enum.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvantis/base/record.hpp"

namespace quorvantis::model {

enum class MediaKind : std::uint8_t { png, jpeg, gif, webp, mp4, webm, unknown };
BOOST_DESCRIBE_ENUM(MediaKind, png, jpeg, gif, webp, mp4, webm, unknown)

bool is_image_kind(MediaKind kind);
bool is_video_kind(MediaKind kind);
// The canonical media type of a known kind; none for `unknown`.
std::optional<std::string_view> canonical_media_type(MediaKind kind);

struct ImageDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageDimensions&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("width", &ImageDimensions::width),
                           field("height", &ImageDimensions::height));
  }
};

// The limits a request admits. A default-constructed policy (the one used when none is given) has no
// limits and allows everything; read from JSON, every allow flag must be given.
struct MediaPolicy {
  std::optional<std::uint64_t> max_inline_base64_bytes;
  std::optional<std::uint32_t> max_image_dimension;
  // Counted against by the context filters, not by the preflight.
  std::optional<std::uint64_t> max_images;
  std::optional<std::uint64_t> max_videos;
  bool allow_gif = true;
  bool allow_webp = true;
  bool allow_images = true;
  bool allow_videos = true;
  bool allow_documents = true;
  bool operator==(const MediaPolicy&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("max_inline_base64_bytes", &MediaPolicy::max_inline_base64_bytes),
        field("max_image_dimension", &MediaPolicy::max_image_dimension),
        field("max_images", &MediaPolicy::max_images), field("max_videos", &MediaPolicy::max_videos),
        field("allow_gif", &MediaPolicy::allow_gif), field("allow_webp", &MediaPolicy::allow_webp),
        field("allow_images", &MediaPolicy::allow_images), field("allow_videos", &MediaPolicy::allow_videos),
        field("allow_documents", &MediaPolicy::allow_documents));
  }
};

MediaKind detect_media_kind(std::span<const std::uint8_t> bytes);
std::optional<ImageDimensions> detect_image_dimensions(std::span<const std::uint8_t> bytes, MediaKind kind);

struct ParsedDataUrl {
  std::string media_type;
  std::vector<std::uint8_t> bytes;
};
// Only "data:<type>;base64,<payload>" with strict standard base64 is accepted; the error is the text.
std::expected<ParsedDataUrl, std::string> parse_data_url(std::string_view url);

// Why the policy refuses a payload of this kind and declared type, or none.
std::optional<std::string> media_policy_reason(MediaKind kind, const std::optional<std::string>& declared,
                                               const MediaPolicy& policy);

// The verdict on one payload. Corruption, budget and policy are reported apart; the caller combines them.
struct MediaPreflight {
  MediaKind detected_kind = MediaKind::unknown;
  std::optional<std::string> declared_media_type;
  std::optional<std::string> corrected_media_type;
  std::uint64_t raw_bytes = 0;
  std::uint64_t base64_bytes = 0;
  bool media_type_corrected = false;
  bool animated_capable = false;
  std::optional<ImageDimensions> dimensions;
  bool corrupt = false;
  std::optional<std::string> corruption_reason;
  bool over_base64_budget = false;
  bool over_dimension_limit = false;
  std::optional<std::uint64_t> budget_raw_bytes;
  bool allowed_by_policy = true;
  std::optional<std::string> policy_reason;
  bool operator==(const MediaPreflight&) const = default;

  static MediaPreflight inspect(std::span<const std::uint8_t> bytes,
                                const std::optional<std::string>& declared);
  static MediaPreflight inspect_with_policy(std::span<const std::uint8_t> bytes,
                                            const std::optional<std::string>& declared,
                                            const MediaPolicy& policy);

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using P = MediaPreflight;
    return std::make_tuple(
        field("detected_kind", &P::detected_kind), field("declared_media_type", &P::declared_media_type),
        field("corrected_media_type", &P::corrected_media_type), field("raw_bytes", &P::raw_bytes),
        field("base64_bytes", &P::base64_bytes), field("media_type_corrected", &P::media_type_corrected),
        field("animated_capable", &P::animated_capable), field("dimensions", &P::dimensions),
        field("corrupt", &P::corrupt), field("corruption_reason", &P::corruption_reason),
        field("over_base64_budget", &P::over_base64_budget),
        field("over_dimension_limit", &P::over_dimension_limit),
        field("budget_raw_bytes", &P::budget_raw_bytes), field("allowed_by_policy", &P::allowed_by_policy),
        field("policy_reason", &P::policy_reason));
  }
};

}  // namespace quorvantis::model

QUORVANTIS_DECLARE_RECORD(quorvantis::model::ImageDimensions);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::MediaPolicy);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::MediaPreflight);
