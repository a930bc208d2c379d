#include "quorvantis/bundles/web/web_read_media.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quorvantis/base/ascii.hpp"
#include "quorvantis/base/record_codec.hpp"
#include "quorvantis/bundles/helpers.hpp"
#include "quorvantis/bundles/media.hpp"
#include "quorvantis/bundles/web/web_fetch.hpp"
#include "quorvantis/bundles/web/web_results.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/media/compression.hpp"
#include "quorvantis/model/media.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::bundles {

namespace {

constexpr std::string_view kReadMediaTool = "read_media";
constexpr std::string_view kReadMediaDescription =
    "Read an HTTP/HTTPS image, video, audio, or supported YouTube URL as model-consumable media.";
constexpr std::string_view kYoutubeMediaType = "video/mp4";

tools::ToolOutcome read_media_failure(tools::ToolError error) { return std::unexpected(std::move(error)); }

std::optional<ViewMediaKind> read_media_kind(MediaClass media_class) {
  switch (media_class) {
    case MediaClass::image: return ViewMediaKind::image;
    case MediaClass::video: return ViewMediaKind::video;
    case MediaClass::audio: return ViewMediaKind::audio;
    default: return std::nullopt;
  }
}

MediaClass read_media_class(ViewMediaKind kind) {
  switch (kind) {
    case ViewMediaKind::image: return MediaClass::image;
    case ViewMediaKind::video: return MediaClass::video;
    case ViewMediaKind::audio: break;
  }
  return MediaClass::audio;
}

// The path of the final URL, or the whole text when it is not a URL.
std::string_view read_media_url_path(std::string_view url) {
  const auto parsed = parse_web_url(url);
  if (!parsed) return url;
  std::string_view href = url;
  const std::size_t authority = href.find("//");
  const std::size_t path = href.find('/', authority == std::string_view::npos ? 0 : authority + 2);
  if (path == std::string_view::npos) return "/";
  href.remove_prefix(path);
  return href.substr(0, href.find_first_of("?#"));
}

base::Json read_media_optional(const std::optional<std::string>& text) {
  return text ? base::Json(*text) : base::Json(nullptr);
}

tools::ToolError read_media_image_fit_error(std::string_view url, const std::string& media_type,
                                            const ImageFitError& error) {
  switch (error.kind) {
    case ImageFitError::Kind::unsupported_format:
      return tool_feedback(kReadMediaTool,
                           fmt::format("unsupported image format '{}' for {}. Supported formats: image/gif, "
                                       "image/jpeg, image/png, image/webp. Use `download`, convert the image to a "
                                       "supported format, then inspect it with `view`.",
                                       media_type, url));
    case ImageFitError::Kind::processing_failed:
      return tool_feedback(kReadMediaTool,
                           fmt::format("Image URL could not be processed for inline model input: {}. Use `download`, "
                                       "resize or convert it to a supported smaller format, then inspect it with "
                                       "`view`.",
                                       error.detail));
    case ImageFitError::Kind::over_limits:
      break;
  }
  return tool_feedback(kReadMediaTool,
                       fmt::format("Image URL could not be processed within the configured model limits "
                                   "(max_image_bytes={}, max_image_dimension={}). Use `download`, resize or convert it "
                                   "to a smaller supported format, then inspect it with `view`.",
                                   error.max_image_bytes, error.max_image_dimension));
}

// The host analyser's answer, or feedback that names what is missing.
boost::asio::awaitable<tools::ToolOutcome> read_media_fallback(const tools::ToolContext& tool_context,
                                                               MediaUnderstandingRequest request) {
  const auto handle = tool_context.dependencies.get<HostMediaUnderstandingClientHandle>();
  if (!handle || !handle->client) {
    co_return read_media_failure(tool_feedback(
        kReadMediaTool,
        fmt::format("The active model does not advertise native support for this remote {} URL and no "
                    "HostMediaUnderstandingClientHandle fallback adapter is configured. Configure a fallback adapter, "
                    "switch to a media-capable model, or use `download` followed by local `view` on a supported "
                    "file.",
                    request.media_kind)));
  }
  auto response = co_await handle->client->understand(std::move(request));
  if (!response) co_return read_media_failure(tool_execution_error(kReadMediaTool, std::move(response.error())));
  auto value = base::try_to_json(*response);
  if (!value) co_return read_media_failure(tool_execution_error(kReadMediaTool, std::move(value.error())));
  co_return json_result(std::move(*value), kReadMediaTool);
}

// `given` is the URL as the model wrote it; `url` its parsed form, which is what is attached.
tools::ToolResult youtube_tool_result(const HostMediaCapabilities& capabilities, const std::string& given,
                                      const std::string& url, const std::optional<std::string>& instructions) {
  base::Json value = {{"success", true},
                      {"url", given},
                      {"final_url", url},
                      {"media_kind", "video"},
                      {"media_type", kYoutubeMediaType},
                      {"youtube_url", true},
                      {"native_supported", true},
                      {"model_id", read_media_optional(capabilities.model_id)},
                      {"message", "The YouTube URL is attached in a provider-native media message."},
                      {"instructions", read_media_optional(instructions)}};
  base::Json part = {{"kind", model::FileUrl::kKind}, {"url", url}, {"media_type", kYoutubeMediaType}};
  return tools::ToolResult(std::move(value))
      .with_model_content(base::Json("The video URL is attached in the user message."))
      .with_private_metadata(
          media_attachment_metadata(std::move(part), media_prompt(MediaClass::video, url, instructions)));
}

}  // namespace

context::ToolConfig tool_config(const tools::ToolContext& tool_context) {
  const auto snapshot = tool_context.dependencies.get<context::ToolRuntimeSnapshot>();
  return snapshot ? snapshot->tool_config : context::ToolConfig{};
}

bool is_youtube_url(const WebUrl& url) {
  if (url.host.empty()) return false;
  const std::string host = base::ascii_lowercase(url.host);
  return host == kYoutubeDomain || host == kYoutubeShortDomain ||
         (host.ends_with(kYoutubeDomain) && host[host.size() - kYoutubeDomain.size() - 1] == '.');
}

LoadedMediaClass classify_loaded_media(std::string_view bytes, const HttpResource& resource, std::string_view url) {
  std::optional<std::string> media_type;
  if (const auto sniffed = model::canonical_media_type(model::detect_media_kind(media_byte_span(bytes)))) {
    media_type = std::string(*sniffed);
  }
  if (!media_type) {
    if (std::string declared = media_type_essence(resource.content_type); !declared.empty()) {
      media_type = std::move(declared);
    }
  }
  const std::string_view final_path = read_media_url_path(resource.final_url);
  if (!media_type) {
    auto by_extension = content_type_from_extension(final_path);
    if (!by_extension) by_extension = content_type_from_extension(url);
    if (by_extension) media_type = std::string(*by_extension);
  }
  MediaClass media_class = classify_media(media_type, final_path);
  if (media_class == MediaClass::unknown) media_class = classify_media(media_type, url);
  return {media_class, std::move(media_type)};
}

std::string normalized_image_media_type(std::string_view bytes, const std::optional<std::string>& declared) {
  if (const auto sniffed = detect_image_media_type(media_byte_span(bytes))) return std::string(*sniffed);
  return declared.value_or("application/octet-stream");
}

std::string unsupported_media_message(MediaClass media_class, std::string_view url) {
  switch (media_class) {
    case MediaClass::document:
      return fmt::format("URL appears to be a document rather than image, video, or audio media: {}. Use `download`, "
                         "then run a document conversion workflow or inspect the local file with `view` when "
                         "supported.",
                         url);
    case MediaClass::text:
      return fmt::format("URL appears to be text or web content rather than image, video, or audio media: {}. Use "
                         "`scrape` for web pages or `fetch` for text resources.",
                         url);
    default:
      return fmt::format("URL media type could not be identified as image, video, or audio: {}. Use `download` to "
                         "save the resource, inspect the local file type, then use `view` if it is supported media.",
                         url);
  }
}

std::string media_prompt(MediaClass media_class, std::string_view url, const std::optional<std::string>& instructions) {
  return with_analysis_instructions(
      fmt::format("The read_media tool loaded remote {} URL `{}`. Inspect the attached media and answer accordingly.",
                  media_class_name(media_class), url),
      instructions);
}

boost::asio::awaitable<tools::ToolOutcome> read_media(tools::ToolContext tool_context, ReadMediaArgs args) {
  auto parsed = validate_http_url(kReadMediaTool, args.url);
  if (!parsed) co_return read_media_failure(std::move(parsed.error()));
  const auto capabilities = tool_context.dependencies.get<HostMediaCapabilities>();
  if (is_youtube_url(*parsed)) {
    if (capabilities && capabilities->youtube_url) {
      co_return youtube_tool_result(*capabilities, args.url, parsed->href, args.instructions);
    }
    if (!tool_context.dependencies.get<HostMediaUnderstandingClientHandle>()) {
      co_return read_media_failure(tool_feedback(
          kReadMediaTool,
          "The active model does not advertise native YouTube URL support and no HostMediaUnderstandingClientHandle "
          "fallback adapter is configured. Use a direct downloadable video/audio URL, configure a fallback adapter, "
          "or provide a local downloaded file to `view`."));
    }
    MediaUnderstandingRequest request{"video", parsed->href, args.instructions};
    co_return co_await read_media_fallback(tool_context, std::move(request));
  }

  const context::ToolConfig config = tool_config(tool_context);
  const std::uint64_t fetch_limit = std::max<std::uint64_t>(
      {config.view_max_inline_image_bytes, config.view_max_inline_video_bytes, config.view_max_inline_audio_bytes, 1});
  auto resource = co_await fetch_http_resource(kReadMediaTool, args.url, fetch_limit, tool_context, HttpMethod::get);
  if (!resource) co_return read_media_failure(std::move(resource.error()));
  if (resource->status < 200 || resource->status > 399) {
    co_return read_media_failure(tool_feedback(
        kReadMediaTool, fmt::format("HTTP status {} while reading media URL {}. Verify the URL, authentication, and "
                                    "whether the media resource exists.",
                                    resource->status, resource->final_url)));
  }
  if (!resource->body) {
    co_return read_media_failure(tool_execution_error(
        kReadMediaTool, fmt::format("response body was not loaded for {} after HTTP status {}", resource->final_url,
                                    resource->status)));
  }
  InlineMedia media{std::move(*resource->body), {}, false};
  resource->body.reset();
  const auto loaded = classify_loaded_media(media.bytes, *resource, args.url);
  const auto kind = read_media_kind(loaded.media_class);
  if (!kind) {
    co_return read_media_failure(tool_feedback(kReadMediaTool, unsupported_media_message(loaded.media_class, args.url)));
  }

  const std::uint64_t original_bytes = media.bytes.size();
  const std::uint64_t limit = media_inline_limit(config, *kind);
  if (original_bytes > limit) {
    co_return read_media_failure(tool_feedback(
        kReadMediaTool, fmt::format("{} URL is too large to inline ({} bytes). Maximum supported inline size is {} "
                                    "bytes. Use `download` to save it, then inspect a smaller or converted local file "
                                    "with `view`.",
                                    media_kind_title(*kind), original_bytes, limit)));
  }
  if (*kind == ViewMediaKind::image) {
    media.media_type = normalized_image_media_type(media.bytes, loaded.media_type);
    const std::string media_type = media.media_type;
    auto fitted = co_await fit_image_to_model(tool_context, std::move(media));
    if (!fitted) co_return read_media_failure(read_media_image_fit_error(args.url, media_type, fitted.error()));
    media = std::move(*fitted);
  } else if (!loaded.media_type) {
    co_return read_media_failure(tool_feedback(
        kReadMediaTool, fmt::format("{} URL media type could not be determined for {}. Use `download`, inspect the "
                                    "file type locally, then retry with `view`.",
                                    media_kind_title(*kind), args.url)));
  } else {
    media.media_type = *loaded.media_type;
  }

  // Only the data URL is kept from here on: the bytes are released as soon as they are encoded.
  const std::uint64_t inline_bytes = media.bytes.size();
  std::string data_url = media::compression::data_url(media.media_type, media_byte_span(media.bytes));
  std::string().swap(media.bytes);
  const std::string_view kind_name = media_class_name(read_media_class(*kind));

  if (!capabilities || !media_natively_supported(*capabilities, *kind)) {
    MediaUnderstandingRequest request{std::string(kind_name), std::move(data_url), args.instructions};
    co_return co_await read_media_fallback(tool_context, std::move(request));
  }
  base::Json value = {{"success", true},
                      {"url", args.url},
                      {"final_url", resource->final_url},
                      {"status", resource->status},
                      {"content_type", read_media_optional(resource->content_type)},
                      {"content_length", resource->content_length ? base::Json(*resource->content_length)
                                                                  : base::Json(nullptr)},
                      {"media_kind", kind_name},
                      {"media_type", media.media_type},
                      {"native_supported", true},
                      {"model_id", read_media_optional(capabilities->model_id)},
                      {"message", fmt::format("The {} is attached in a provider-native media message.", kind_name)},
                      {"instructions", read_media_optional(args.instructions)},
                      {"compressed", media.compressed},
                      {"original_bytes", original_bytes},
                      {"inline_bytes", inline_bytes}};
  // The data URL is moved, never copied: a video may be tens of mebibytes.
  base::Json part = base::Json::object();
  part["data_url"] = std::move(data_url);
  part["kind"] = model::DataUrl::kKind;
  part["media_type"] = media.media_type;
  co_return tools::ToolResult(std::move(value))
      .with_model_content(base::Json(fmt::format("The {} is attached in the user message.", kind_name)))
      .with_private_metadata(media_attachment_metadata(
          std::move(part), media_prompt(read_media_class(*kind), resource->final_url, args.instructions)));
}

tools::ToolPtr read_media_tool() {
  return static_tool_with_metadata<ReadMediaArgs>(std::string(kReadMediaTool), std::string(kReadMediaDescription),
                                                  tool_metadata(kHostIoBundle, false, false), read_media);
}

}  // namespace quorvantis::bundles
