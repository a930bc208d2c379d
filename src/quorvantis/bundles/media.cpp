#include "quorvantis/bundles/media.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/base/ascii.hpp"
#include "quorvantis/base/record_codec.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/bundles/helpers.hpp"
#include "quorvantis/context/durable_projection.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/media/compression.hpp"
#include "quorvantis/model/media.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/runtime/vocabulary/tool_returns.hpp"

QUORVANTIS_DEFINE_RECORD(quorvantis::bundles::HostMediaCapabilities);
QUORVANTIS_DEFINE_RECORD(quorvantis::bundles::MediaUnderstandingRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::bundles::MediaUnderstandingResponse);

namespace quorvantis::bundles {

namespace {

constexpr std::string_view kViewMediaTool = "view";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::array<std::string_view, 4> kInlineImageTypes{"image/gif", "image/jpeg", "image/png", "image/webp"};

struct ViewExtensionKinds {
  std::string_view extension;
  ViewPathKind kind;
};

constexpr std::array<ViewExtensionKinds, 53> kViewExtensionKinds{{
    {"md", ViewPathKind::text},       {"rs", ViewPathKind::text},       {"py", ViewPathKind::text},
    {"js", ViewPathKind::text},       {"ts", ViewPathKind::text},       {"txt", ViewPathKind::text},
    {"xml", ViewPathKind::text},      {"csv", ViewPathKind::text},      {"htm", ViewPathKind::text},
    {"tsx", ViewPathKind::text},      {"jsx", ViewPathKind::text},      {"yml", ViewPathKind::text},
    {"json", ViewPathKind::text},     {"html", ViewPathKind::text},     {"toml", ViewPathKind::text},
    {"yaml", ViewPathKind::text},     {"jpg", ViewPathKind::image},     {"png", ViewPathKind::image},
    {"gif", ViewPathKind::image},     {"bmp", ViewPathKind::image},     {"ico", ViewPathKind::image},
    {"jpeg", ViewPathKind::image},    {"webp", ViewPathKind::image},    {"mp4", ViewPathKind::video},
    {"mov", ViewPathKind::video},     {"avi", ViewPathKind::video},     {"flv", ViewPathKind::video},
    {"wmv", ViewPathKind::video},     {"mpg", ViewPathKind::video},     {"3gp", ViewPathKind::video},
    {"mkv", ViewPathKind::video},     {"m4v", ViewPathKind::video},     {"ogv", ViewPathKind::video},
    {"webm", ViewPathKind::video},    {"mpeg", ViewPathKind::video},    {"mp3", ViewPathKind::audio},
    {"wav", ViewPathKind::audio},     {"ogg", ViewPathKind::audio},     {"m4a", ViewPathKind::audio},
    {"aac", ViewPathKind::audio},     {"wma", ViewPathKind::audio},     {"aif", ViewPathKind::audio},
    {"flac", ViewPathKind::audio},    {"opus", ViewPathKind::audio},    {"aiff", ViewPathKind::audio},
    {"pdf", ViewPathKind::pdf},       {"doc", ViewPathKind::document},  {"xls", ViewPathKind::document},
    {"ppt", ViewPathKind::document},  {"docx", ViewPathKind::document}, {"xlsx", ViewPathKind::document},
    {"pptx", ViewPathKind::document}, {"epub", ViewPathKind::document},
}};

struct ExtensionMediaType {
  std::string_view extension;
  std::string_view media_type;
};

constexpr std::array<ExtensionMediaType, 7> kImageMediaTypes{{{"png", "image/png"},
                                                              {"jpg", "image/jpeg"},
                                                              {"jpeg", "image/jpeg"},
                                                              {"gif", "image/gif"},
                                                              {"bmp", "image/bmp"},
                                                              {"ico", "image/x-icon"},
                                                              {"webp", "image/webp"}}};
constexpr std::array<ExtensionMediaType, 11> kVideoMediaTypes{{{"mov", "video/quicktime"},
                                                               {"avi", "video/x-msvideo"},
                                                               {"flv", "video/x-flv"},
                                                               {"wmv", "video/x-ms-wmv"},
                                                               {"mpg", "video/mpeg"},
                                                               {"mpeg", "video/mpeg"},
                                                               {"3gp", "video/3gpp"},
                                                               {"mkv", "video/x-matroska"},
                                                               {"m4v", "video/x-m4v"},
                                                               {"ogv", "video/ogg"},
                                                               {"webm", "video/webm"}}};
constexpr std::array<ExtensionMediaType, 9> kAudioMediaTypes{{{"wav", "audio/wav"},
                                                              {"ogg", "audio/ogg"},
                                                              {"m4a", "audio/mp4"},
                                                              {"aac", "audio/aac"},
                                                              {"wma", "audio/x-ms-wma"},
                                                              {"aif", "audio/aiff"},
                                                              {"aiff", "audio/aiff"},
                                                              {"flac", "audio/flac"},
                                                              {"opus", "audio/opus"}}};

template <std::size_t N>
std::optional<std::string_view> media_type_by_extension(const std::array<ExtensionMediaType, N>& table,
                                                        std::string_view path) {
  const auto ext = extension(path);
  if (!ext) return std::nullopt;
  for (const auto& entry : table) {
    if (entry.extension == *ext) return entry.media_type;
  }
  return std::nullopt;
}

tools::ToolOutcome media_failure(tools::ToolError error) { return std::unexpected(std::move(error)); }

// The view tool's words for an image that cannot be attached.
tools::ToolError view_image_fit_error(std::string_view path, const std::string& media_type,
                                      const ImageFitError& error) {
  switch (error.kind) {
    case ImageFitError::Kind::unsupported_format:
      return tool_feedback(kViewMediaTool,
                           fmt::format("unsupported image format '{}' for {}. Supported formats: image/gif, "
                                       "image/jpeg, image/png, image/webp. Convert the image to a supported format "
                                       "and retry.",
                                       media_type, path));
    case ImageFitError::Kind::processing_failed:
      return tool_feedback(kViewMediaTool,
                           fmt::format("Image could not be processed for inline model input: {}. Resize or convert "
                                       "it to a smaller supported format before retrying.",
                                       error.detail));
    case ImageFitError::Kind::over_limits:
      break;
  }
  return tool_feedback(kViewMediaTool,
                       fmt::format("Image could not be processed within the configured model limits "
                                   "(max_image_bytes={}, max_image_dimension={}). Resize or convert it to a smaller "
                                   "supported format before retrying.",
                                   error.max_image_bytes, error.max_image_dimension));
}

tools::ToolResult native_media_result(const HostMediaCapabilities& capabilities, ViewMediaKind kind,
                                      const ViewMediaArgs& args, std::string data_url, const InlineMedia& media,
                                      std::uint64_t original_bytes, std::uint64_t inline_bytes) {
  base::Json value = base::Json::object();
  value["success"] = true;
  value["file_path"] = args.file_path;
  value["media_kind"] = media_kind_name(kind);
  value["media_type"] = media.media_type;
  value["native_supported"] = true;
  value["model_id"] = capabilities.model_id ? base::Json(*capabilities.model_id) : base::Json(nullptr);
  value["message"] = fmt::format("The {} is attached in a provider-native media message.", media_kind_name(kind));
  value["instructions"] = args.instructions ? base::Json(*args.instructions) : base::Json(nullptr);
  value["compressed"] = media.compressed;
  value["original_bytes"] = original_bytes;
  value["inline_bytes"] = inline_bytes;

  // The data URL is moved, never copied: a video may be tens of mebibytes.
  base::Json part = base::Json::object();
  part["data_url"] = std::move(data_url);
  part["kind"] = model::DataUrl::kKind;
  part["media_type"] = media.media_type;
  return tools::ToolResult(std::move(value))
      .with_private_metadata(
          media_attachment_metadata(std::move(part), media_prompt(kind, args.file_path, args.instructions)));
}

}  // namespace

std::string_view media_kind_name(ViewMediaKind kind) {
  switch (kind) {
    case ViewMediaKind::image:
      return "image";
    case ViewMediaKind::video:
      return "video";
    case ViewMediaKind::audio:
      break;
  }
  return "audio";
}

std::string_view media_kind_title(ViewMediaKind kind) {
  switch (kind) {
    case ViewMediaKind::image:
      return "Image";
    case ViewMediaKind::video:
      return "Video";
    case ViewMediaKind::audio:
      break;
  }
  return "Audio";
}

std::optional<ViewMediaKind> view_media_kind(ViewPathKind kind) {
  switch (kind) {
    case ViewPathKind::image:
      return ViewMediaKind::image;
    case ViewPathKind::video:
      return ViewMediaKind::video;
    case ViewPathKind::audio:
      return ViewMediaKind::audio;
    default:
      return std::nullopt;
  }
}

std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKib = 1024;
  constexpr std::uint64_t kMib = 1024 * 1024;
  if (bytes < kKib) return fmt::format("{} bytes", bytes);
  if (bytes < kMib) {
    const std::uint64_t tenths = (10 * bytes + 512) / kKib;
    return fmt::format("{}.{} KB", tenths / 10, tenths % 10);
  }
  const std::uint64_t hundredths = base::saturating_add(base::saturating_mul(100, bytes), kMib / 2) / kMib;
  return fmt::format("{}.{:02} MB", hundredths / 100, hundredths % 100);
}

std::optional<std::string> extension(std::string_view path) {
  const std::size_t separator = path.find_last_of("/\\");
  const std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return base::ascii_lowercase(name.substr(dot + 1));
}

ViewPathKind classify_view_path(std::string_view path) {
  const auto ext = extension(path);
  if (!ext || ext->empty()) return ViewPathKind::other;
  for (const auto& entry : kViewExtensionKinds) {
    if (entry.extension == *ext) return entry.kind;
  }
  return ViewPathKind::other;
}

std::optional<std::string_view> image_media_type(std::string_view path) {
  return media_type_by_extension(kImageMediaTypes, path);
}

std::string_view video_media_type(std::string_view path) {
  return media_type_by_extension(kVideoMediaTypes, path).value_or("video/mp4");
}

std::string_view audio_media_type(std::string_view path) {
  return media_type_by_extension(kAudioMediaTypes, path).value_or("audio/mpeg");
}

std::optional<std::string_view> detect_image_media_type(std::span<const std::uint8_t> bytes) {
  const model::MediaKind kind = model::detect_media_kind(bytes);
  if (!model::is_image_kind(kind)) return std::nullopt;
  return model::canonical_media_type(kind);
}

std::string media_prompt(ViewMediaKind kind, std::string_view path, const std::optional<std::string>& instructions) {
  std::string prompt = fmt::format(
      "The view tool loaded local {} file `{}` through the active environment. Inspect the attached media and answer "
      "accordingly.",
      media_kind_name(kind), path);
  return with_analysis_instructions(std::move(prompt), instructions);
}

std::uint64_t media_inline_limit(const context::ToolConfig& config, ViewMediaKind kind) {
  switch (kind) {
    case ViewMediaKind::image:
      return config.view_max_inline_image_bytes;
    case ViewMediaKind::video:
      return config.view_max_inline_video_bytes;
    case ViewMediaKind::audio:
      break;
  }
  return config.view_max_inline_audio_bytes;
}

bool media_natively_supported(const HostMediaCapabilities& capabilities, ViewMediaKind kind) {
  switch (kind) {
    case ViewMediaKind::image:
      return capabilities.image;
    case ViewMediaKind::video:
      return capabilities.video;
    case ViewMediaKind::audio:
      break;
  }
  return capabilities.audio;
}

bool is_supported_inline_image(std::string_view media_type) {
  return std::ranges::find(kInlineImageTypes, media_type) != kInlineImageTypes.end();
}

std::span<const std::uint8_t> media_byte_span(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

boost::asio::awaitable<std::expected<InlineMedia, ImageFitError>> fit_image_to_model(
    const tools::ToolContext& tool_context, InlineMedia media) {
  using Result = std::expected<InlineMedia, ImageFitError>;
  if (!is_supported_inline_image(media.media_type)) {
    co_return std::unexpected(ImageFitError{ImageFitError::Kind::unsupported_format, {}, 0, 0});
  }
  const auto snapshot = tool_context.dependencies.get<context::ToolRuntimeSnapshot>();
  if (!snapshot) co_return Result(std::move(media));
  const std::uint64_t max_bytes = snapshot->model_config.max_image_bytes;
  const std::uint64_t max_dimension = snapshot->model_config.max_image_dimension;
  if (!media::compression::image_exceeds_model_limits(media_byte_span(media.bytes), max_bytes, max_dimension)) {
    co_return Result(std::move(media));
  }
  auto compressed = co_await async::blocking::run([&] {
    return media::compression::compress_image_to_model_limit(media_byte_span(media.bytes), max_bytes, max_dimension,
                                                             media.media_type);
  });
  if (!compressed) {
    co_return std::unexpected(
        ImageFitError{ImageFitError::Kind::processing_failed, std::move(compressed.error()), max_bytes, max_dimension});
  }
  if (!media::compression::image_within_model_limits(compressed->data, max_bytes, max_dimension)) {
    co_return std::unexpected(ImageFitError{ImageFitError::Kind::over_limits, {}, max_bytes, max_dimension});
  }
  co_return Result(InlineMedia{std::string(compressed->data.begin(), compressed->data.end()),
                               std::move(compressed->media_type), compressed->changed});
}

base::JsonObject media_attachment_metadata(base::Json content_part, std::string prompt) {
  base::Json parts = base::Json::array();
  parts.push_back(std::move(content_part));
  base::JsonObject metadata;
  metadata.emplace(context::kToolReturnContentPartsKey, std::move(parts));
  metadata.emplace(runtime::kToolReturnPromptKey, std::move(prompt));
  return metadata;
}

std::string with_analysis_instructions(std::string prompt, const std::optional<std::string>& instructions) {
  if (instructions) {
    const std::string_view focus = base::trim_white_space(*instructions);
    if (!focus.empty()) prompt.append("\n\nAnalysis instructions:\n").append(focus);
  }
  return prompt;
}

boost::asio::awaitable<tools::ToolOutcome> read_media_file(const tools::ToolContext& tool_context,
                                                           std::shared_ptr<environment::EnvironmentProvider> provider,
                                                           ViewMediaArgs args, environment::FileStat stat,
                                                           context::ToolConfig config) {
  const auto kind = view_media_kind(classify_view_path(args.file_path)).value_or(ViewMediaKind::image);
  const std::uint64_t limit = media_inline_limit(config, kind);
  if (stat.size > limit) {
    co_return media_failure(tool_feedback(
        kViewMediaTool,
        fmt::format("{} file is too large to inline ({}). Maximum supported inline size is {}. Use a smaller file, "
                    "compress it first, or use a provider/tool that supports larger media resources.",
                    media_kind_title(kind), format_size(stat.size), format_size(limit))));
  }
  auto bytes = co_await provider->read_bytes(args.file_path, 0, std::nullopt);
  if (!bytes) co_return media_failure(tool_environment_error(kViewMediaTool, bytes.error()));
  const std::uint64_t original_bytes = bytes->size();

  InlineMedia media{std::move(*bytes), {}, false};
  switch (kind) {
    case ViewMediaKind::image: {
      const auto detected = detect_image_media_type(media_byte_span(media.bytes));
      media.media_type = detected ? *detected : image_media_type(args.file_path).value_or(kOctetStream);
      std::string media_type = media.media_type;
      auto fitted = co_await fit_image_to_model(tool_context, std::move(media));
      if (!fitted) co_return media_failure(view_image_fit_error(args.file_path, media_type, fitted.error()));
      media = std::move(*fitted);
      break;
    }
    case ViewMediaKind::video:
      media.media_type = video_media_type(args.file_path);
      break;
    case ViewMediaKind::audio:
      media.media_type = audio_media_type(args.file_path);
      break;
  }

  // Only the data URL is kept from here on: the bytes are released as soon as they are encoded.
  const std::uint64_t inline_bytes = media.bytes.size();
  std::string data_url = media::compression::data_url(media.media_type, media_byte_span(media.bytes));
  std::string().swap(media.bytes);

  if (const auto capabilities = tool_context.dependencies.get<HostMediaCapabilities>();
      capabilities && media_natively_supported(*capabilities, kind)) {
    co_return native_media_result(*capabilities, kind, args, std::move(data_url), media, original_bytes,
                                  inline_bytes);
  }
  const auto handle = tool_context.dependencies.get<HostMediaUnderstandingClientHandle>();
  if (handle && handle->client) {
    // A named request: GCC 12 destroys a braced temporary inside a co_await expression twice.
    MediaUnderstandingRequest request{std::string(media_kind_name(kind)), std::move(data_url), args.instructions};
    auto response = co_await handle->client->understand(std::move(request));
    if (!response) co_return media_failure(tool_execution_error(kViewMediaTool, std::move(response.error())));
    auto value = base::try_to_json(*response);
    if (!value) co_return media_failure(tool_execution_error(kViewMediaTool, std::move(value.error())));
    co_return tools::ToolResult(std::move(*value));
  }
  co_return media_failure(tool_feedback(
      kViewMediaTool,
      fmt::format("The active model does not advertise native support for this local {} file and no "
                  "HostMediaUnderstandingClientHandle fallback adapter is configured. Configure a fallback adapter, "
                  "switch to a media-capable model, or use a file conversion/transcription workflow.",
                  media_kind_name(kind))));
}

}  // namespace quorvantis::bundles
