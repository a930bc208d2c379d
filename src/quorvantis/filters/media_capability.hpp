#pragma once
// The "capability" filter: media of a kind the model cannot take (images without vision, video,
// audio or documents without their understanding capability) is removed from user prompts and
// tool results, and a short reminder tells the model that something was there. Geometry-bound
// media is never touched.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::filters::capability {

inline constexpr std::string_view kCapabilityReplacementsKey = "quorvantis_capability_replacements";

inline constexpr std::string_view kFilteredImageReminder =
    "<filtered-content type='image'>Image content has been filtered out as the current model does not support "
    "vision.</filtered-content>";
inline constexpr std::string_view kFilteredVideoReminder =
    "<filtered-content type='video'>Video content has been filtered out as the current model does not support "
    "video understanding.</filtered-content>";
inline constexpr std::string_view kFilteredAudioReminder =
    "<filtered-content type='audio'>Audio content has been filtered out as the current model does not support "
    "audio understanding.</filtered-content>";
inline constexpr std::string_view kFilteredDocumentReminder =
    "<filtered-content type='document'>Document content has been filtered out as the current model does not "
    "support document understanding.</filtered-content>";

enum class MediaTypeKind { image, video, audio, document };

// The kind of a media type, parameters and case ignored; none for anything else.
std::optional<MediaTypeKind> media_type_kind(std::string_view media_type);
// None for text and cache points; image for an image URL; the media type's kind otherwise.
std::optional<MediaTypeKind> content_part_media_kind(const model::ContentPart& part);

// Which media kinds the model takes.
struct MediaCapabilityFlags {
  bool images = false;
  bool video = false;
  bool audio = false;
  bool documents = false;

  static MediaCapabilityFlags from_config(const context::ModelConfig& config);
  bool all() const { return images && video && audio && documents; }
  bool allows(MediaTypeKind kind) const;
};

// Media removed, by kind.
struct RemovalOutcome {
  std::uint64_t images = 0;
  std::uint64_t videos = 0;
  std::uint64_t audios = 0;
  std::uint64_t documents = 0;

  static RemovalOutcome one(MediaTypeKind kind);
  RemovalOutcome& operator+=(const RemovalOutcome& other);
  bool empty() const { return total() == 0; }
  std::uint64_t total() const { return images + videos + audios + documents; }
  // One reminder per kind removed, image, video, audio, document.
  std::vector<std::string> reminders() const;
  bool operator==(const RemovalOutcome&) const = default;
};

RemovalOutcome filter_content_parts(std::vector<model::ContentPart>& parts, const MediaCapabilityFlags& flags);
RemovalOutcome filter_tool_value(base::Json& value, const MediaCapabilityFlags& flags);

std::vector<model::ModelMessage> media_capability_filter(const context::AgentContext& context,
                                                         std::vector<model::ModelMessage> messages);

}  // namespace quorvantis::filters::capability
