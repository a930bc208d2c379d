#pragma once
// Media for the model. The host tells, per tool call, which kinds of media the active model takes
// natively and may supply an analyser for the rest; `view` sorts paths by extension and hands
// image, video and audio files to `read_media_file`, which answers natively, through the analyser,
// or with feedback naming what is missing.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/context/config.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::bundles {

// ---- Host media services ----

// Which inputs the active model accepts natively; the agent puts a copy into every call's store.
struct HostMediaCapabilities {
  static constexpr std::string_view kDependencyKey = "quorvantis_agent::bundles::web_media::HostMediaCapabilities";
  std::optional<std::string> model_id;
  bool image = false;
  bool video = false;
  bool audio = false;
  bool document = false;
  bool youtube_url = false;
  bool operator==(const HostMediaCapabilities&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using C = HostMediaCapabilities;
    return std::make_tuple(field("model_id", &C::model_id), field("image", &C::image).defaulted(),
                           field("video", &C::video).defaulted(), field("audio", &C::audio).defaulted(),
                           field("document", &C::document).defaulted(),
                           field("youtube_url", &C::youtube_url).defaulted());
  }
};

struct MediaUnderstandingRequest {
  // "image", "video" or "audio".
  std::string media_kind;
  // A data URL of the media as the tool holds it, or a video-site URL.
  std::string url;
  std::optional<std::string> instructions;
  bool operator==(const MediaUnderstandingRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = MediaUnderstandingRequest;
    return std::make_tuple(field("media_kind", &R::media_kind), field("url", &R::url),
                           field("instructions", &R::instructions));
  }
};

struct MediaUnderstandingResponse {
  bool success = false;
  std::string media_kind;
  std::string url;
  std::string model_id;
  std::string content;
  bool truncated = false;
  base::JsonObject metadata;
  bool operator==(const MediaUnderstandingResponse&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = MediaUnderstandingResponse;
    return std::make_tuple(field("success", &R::success), field("media_kind", &R::media_kind),
                           field("url", &R::url), field("model_id", &R::model_id), field("content", &R::content),
                           field("truncated", &R::truncated),
                           field("metadata", &R::metadata).defaulted().skip_if_empty());
  }
};

// The host's media analyser; shared by concurrent calls.
class HostMediaUnderstandingClient {
 public:
  virtual ~HostMediaUnderstandingClient() = default;
  // The analysis, or an error text.
  virtual boost::asio::awaitable<std::expected<MediaUnderstandingResponse, std::string>> understand(
      MediaUnderstandingRequest request) = 0;
};

struct HostMediaUnderstandingClientHandle {
  static constexpr std::string_view kDependencyKey =
      "quorvantis_agent::bundles::web_media::HostMediaUnderstandingClientHandle";
  std::shared_ptr<HostMediaUnderstandingClient> client;
};

// ---- Shared by `view` and `read_media` ----

// The bytes to attach and their type: as read, or an image brought within the model's limits.
struct InlineMedia {
  std::string bytes;
  std::string media_type;
  bool compressed = false;
};

// Why an image cannot be attached; each tool words it its own way.
struct ImageFitError {
  enum class Kind { unsupported_format, processing_failed, over_limits };
  Kind kind = Kind::unsupported_format;
  std::string detail;  // the compressor's error, for `processing_failed`
  std::uint64_t max_image_bytes = 0;
  std::uint64_t max_image_dimension = 0;
};

// PNG, JPEG, GIF or WebP: the formats every provider takes inline.
bool is_supported_inline_image(std::string_view media_type);

// The image as it is without a runtime snapshot or within the model's limits, else compressed to
// them. The tool context must outlive the awaited call.
boost::asio::awaitable<std::expected<InlineMedia, ImageFitError>> fit_image_to_model(
    const tools::ToolContext& tool_context, InlineMedia media);

// The private metadata the run loop turns into a user message carrying one content part.
base::JsonObject media_attachment_metadata(base::Json content_part, std::string prompt);

// The prompt, followed by the trimmed instructions under "Analysis instructions:" unless blank.
std::string with_analysis_instructions(std::string prompt, const std::optional<std::string>& instructions);

std::span<const std::uint8_t> media_byte_span(std::string_view bytes);

// ---- View path classification ----

enum class ViewPathKind { text, image, video, audio, pdf, document, other };

enum class ViewMediaKind { image, video, audio };

std::string_view media_kind_name(ViewMediaKind kind);
std::string_view media_kind_title(ViewMediaKind kind);
// The media kind of a path kind, or none for the kinds that are not media.
std::optional<ViewMediaKind> view_media_kind(ViewPathKind kind);

// "0 bytes", "1.5 KB", "1.00 MB": bytes below 1 KiB, tenths of a KiB below 1 MiB, else hundredths
// of a MiB, each rounded half up.
std::string format_size(std::uint64_t bytes);
// The lower-cased text after the last dot of the file name; none without a dot, or when the only
// dot starts the name (".env").
std::optional<std::string> extension(std::string_view path);
ViewPathKind classify_view_path(std::string_view path);

std::optional<std::string_view> image_media_type(std::string_view path);
std::string_view video_media_type(std::string_view path);
std::string_view audio_media_type(std::string_view path);
// The image type told by the leading bytes (PNG, JPEG, GIF, WebP), or none.
std::optional<std::string_view> detect_image_media_type(std::span<const std::uint8_t> bytes);

std::string media_prompt(ViewMediaKind kind, std::string_view path, const std::optional<std::string>& instructions);

// The configured inline limit of the kind, and whether the model takes it natively.
std::uint64_t media_inline_limit(const context::ToolConfig& config, ViewMediaKind kind);
bool media_natively_supported(const HostMediaCapabilities& capabilities, ViewMediaKind kind);

// ---- The media branch of `view` ----

// The two fields of a view call that the media branch reads.
struct ViewMediaArgs {
  std::string file_path;
  std::optional<std::string> instructions;
};

// Loads an image, video or audio file and answers natively, through the host analyser, or with
// feedback. The tool context must outlive the awaited call.
boost::asio::awaitable<tools::ToolOutcome> read_media_file(const tools::ToolContext& tool_context,
                                                           std::shared_ptr<environment::EnvironmentProvider> provider,
                                                           ViewMediaArgs args, environment::FileStat stat,
                                                           context::ToolConfig config);

}  // namespace quorvantis::bundles

QUORVANTIS_DECLARE_RECORD(quorvantis::bundles::HostMediaCapabilities);
QUORVANTIS_DECLARE_RECORD(quorvantis::bundles::MediaUnderstandingRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::bundles::MediaUnderstandingResponse);
