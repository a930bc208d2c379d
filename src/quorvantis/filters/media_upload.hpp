#pragma once
// The "media_upload" filter: for a model that takes media by reference, inline images and videos
// (binary parts and data URLs of user prompts, data-URL objects in tool results) are handed to the
// host's uploader one at a time, in history order, and the content part it returns takes the
// payload's place. A payload whose upload fails stays inline and the failure is recorded.
// Geometry-bound media is never uploaded.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/model/media.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::filters {

// One payload to upload: its inspection against the media policy, its raw bytes, and the type to
// upload it under.
struct MediaUploadRequest {
  model::MediaPreflight preflight;
  std::vector<std::uint8_t> data;
  std::string media_type;
};

using MediaUploadResult = std::expected<model::ContentPart, std::string>;

// The host's uploader. Shared by the agent's runs and called from any worker thread; an upload may
// complete on any thread.
class MediaUploader {
 public:
  virtual ~MediaUploader() = default;
  // The part that replaces the payload, or why it could not be uploaded.
  virtual boost::asio::awaitable<MediaUploadResult> upload(MediaUploadRequest request) = 0;
};

using MediaUploaderPtr = std::shared_ptr<MediaUploader>;

}  // namespace quorvantis::filters

namespace quorvantis::filters::upload {

inline constexpr std::string_view kMediaUploadedKey = "quorvantis_media_uploaded";
inline constexpr std::string_view kMediaUploadFailuresKey = "quorvantis_media_upload_failures";

// Which media the model takes by reference.
struct MediaUploadFlags {
  bool images = false;
  bool videos = false;

  static MediaUploadFlags from_config(const context::ModelConfig& config);
};

// What uploading the payloads of a tool value (or of one content part) gave: the error texts as
// JSON strings, in order, and how many payloads were replaced.
struct ToolUploadOutcome {
  std::vector<base::Json> failures;
  std::uint64_t uploaded = 0;

  ToolUploadOutcome& operator+=(ToolUploadOutcome other);
};

// The preflight's corrected type when it has one, else the declared type.
std::string upload_media_type(const model::MediaPreflight& preflight, std::string_view declared_media_type);
// Whether the effective type is an image or video type the model takes by reference.
bool should_upload(const model::MediaPreflight& preflight, std::string_view declared_media_type, bool upload_images,
                   bool upload_videos);

boost::asio::awaitable<MediaUploadResult> upload_payload(MediaUploader& uploader, MediaUploadRequest request);

// Replaces the part by its upload when it is an uploadable binary or data URL part.
boost::asio::awaitable<ToolUploadOutcome> upload_content_part(model::ContentPart& part,
                                                              const model::MediaPolicy& policy,
                                                              const MediaUploadFlags& flags,
                                                              MediaUploader& uploader);
// Depth first; an uploaded data-URL object becomes the JSON form of the returned part.
boost::asio::awaitable<ToolUploadOutcome> upload_tool_value(base::Json& value, const model::MediaPolicy& policy,
                                                            const MediaUploadFlags& flags, MediaUploader& uploader);

// Never fails; without an uploader, or for a model that takes no media by reference, the list comes
// back as it was.
boost::asio::awaitable<std::vector<model::ModelMessage>> media_upload_filter(
    std::vector<model::ModelMessage> messages, const context::AgentRunState& run,
    const context::AgentContext& context, MediaUploaderPtr uploader);

}  // namespace quorvantis::filters::upload
