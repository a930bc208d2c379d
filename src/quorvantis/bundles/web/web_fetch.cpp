#include "quorvantis/bundles/web/web_fetch.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/base/ascii.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/bundles/helpers.hpp"
#include "quorvantis/bundles/media.hpp"
#include "quorvantis/bundles/web/web_results.hpp"
#include "quorvantis/context/durable_projection.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/media/compression.hpp"
#include "quorvantis/model/media.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/runtime/vocabulary/tool_returns.hpp"

namespace quorvantis::bundles {

namespace {

constexpr std::string_view kFetchTool = "fetch";
constexpr std::string_view kFetchDescription = "Read web files or check resource availability via HTTP.";
constexpr std::string_view kFetchTruncationMarker = "\n\n... (truncated; full content saved in `output_file_path`)";
// The image formats every provider takes inline; anything else a model would refuse.
constexpr std::array<std::string_view, 4> kFetchInlineImageTypes{"image/png", "image/jpeg", "image/gif",
                                                                 "image/webp"};

std::span<const std::uint8_t> fetch_bytes(std::string_view body) {
  return {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
}

base::Json fetch_common_result(const FetchArgs& args, const HttpResource& resource) {
  base::Json value = base::Json::object();
  value["success"] = resource.status >= 200 && resource.status <= 399;
  value["url"] = args.url;
  value["final_url"] = resource.final_url;
  value["status"] = resource.status;
  value["content_type"] = resource.content_type ? base::Json(*resource.content_type) : base::Json(nullptr);
  value["content_length"] = resource.content_length ? base::Json(*resource.content_length) : base::Json(nullptr);
  return value;
}

// The media type of a fetched image: its magic bytes first, then the declared type.
std::string fetch_image_media_type(std::string_view body, const std::optional<std::string>& content_type) {
  if (const auto known = model::canonical_media_type(model::detect_media_kind(fetch_bytes(body)))) {
    return std::string(*known);
  }
  std::string_view declared = content_type ? std::string_view(*content_type) : std::string_view();
  declared = base::trim_white_space(declared.substr(0, declared.find(';')));
  return declared.empty() ? std::string("image/jpeg") : std::string(declared);
}

// Whether the model can be handed the image: a format providers take, for a model that takes
// images (or when the host did not say).
bool fetch_attaches_image(const tools::ToolContext& tool_context, std::string_view media_type) {
  const auto capabilities = tool_context.dependencies.get<HostMediaCapabilities>();
  if (capabilities && !capabilities->image) return false;
  return std::ranges::find(kFetchInlineImageTypes, media_type) != kFetchInlineImageTypes.end();
}

}  // namespace

boost::asio::awaitable<tools::ToolOutcome> fetch_image_result(const tools::ToolContext& tool_context,
                                                              std::string_view url, const HttpResource& resource,
                                                              std::string body, std::string media_type) {
  const std::uint64_t original_bytes = body.size();
  bool compressed = false;
  if (const auto snapshot = tool_context.dependencies.get<context::ToolRuntimeSnapshot>()) {
    const std::uint64_t max_bytes = snapshot->model_config.max_image_bytes;
    const std::uint64_t max_dimension = snapshot->model_config.max_image_dimension;
    if (media::compression::image_exceeds_model_limits(fetch_bytes(body), max_bytes, max_dimension)) {
      auto processed = co_await async::blocking::run([&] {
        return media::compression::compress_image_data(
            fetch_bytes(body), media::compression::raw_byte_budget(max_bytes), max_dimension, media_type);
      });
      if (!processed) {
        co_return std::unexpected(tool_feedback(
            kFetchTool, fmt::format("Fetched image could not be processed for inline model input: {}. Download the "
                                    "image and resize or convert it to a supported smaller format before retrying.",
                                    processed.error())));
      }
      if (!media::compression::image_within_model_limits(processed->data, max_bytes, max_dimension)) {
        co_return std::unexpected(tool_feedback(
            kFetchTool, fmt::format("Fetched image could not be processed within the configured model limits "
                                    "(max_image_bytes={}, max_image_dimension={}). Download the image and resize or "
                                    "convert it to a smaller supported format before retrying.",
                                    max_bytes, max_dimension)));
      }
      body.assign(processed->data.begin(), processed->data.end());
      media_type = std::move(processed->media_type);
      compressed = processed->changed;
    }
  }
  FetchArgs args{std::string(url), false};
  base::Json value = fetch_common_result(args, resource);
  value["media_type"] = media_type;
  value["binary"] = true;
  value["message"] = "The image is attached in a provider-native media message.";
  value["compressed"] = compressed;
  value["original_bytes"] = original_bytes;
  value["inline_bytes"] = body.size();

  base::Json part = base::Json::object();
  part["kind"] = model::DataUrl::kKind;
  part["data_url"] = media::compression::data_url(media_type, fetch_bytes(body));
  part["media_type"] = std::move(media_type);
  base::Json parts = base::Json::array();
  parts.push_back(std::move(part));
  base::JsonObject private_metadata;
  private_metadata.emplace(context::kToolReturnContentPartsKey, std::move(parts));
  private_metadata.emplace(runtime::kToolReturnPromptKey,
                           "The fetch tool loaded an image from the requested URL. Inspect the attached image and "
                           "answer accordingly.");
  co_return tools::ToolResult(std::move(value))
      .with_model_content(base::Json("The image is attached in the user message."))
      .with_private_metadata(std::move(private_metadata));
}

std::uint64_t fetch_max_bytes(const tools::ToolContext& tool_context) {
  if (const auto snapshot = tool_context.dependencies.get<context::ToolRuntimeSnapshot>()) {
    return std::max(snapshot->tool_config.fetch_max_inline_binary_bytes, kDefaultFetchMaxBytes);
  }
  return kDefaultFetchMaxBytes;
}

boost::asio::awaitable<tools::ToolOutcome> fetch(tools::ToolContext tool_context, FetchArgs args) {
  auto resource = co_await fetch_http_resource(kFetchTool, args.url, fetch_max_bytes(tool_context), tool_context,
                                               args.head_only ? HttpMethod::head : HttpMethod::get);
  if (!resource) co_return base::forward_error(std::move(resource));
  if (args.head_only) co_return tools::ToolResult(fetch_common_result(args, *resource));
  if (!resource->body) {
    co_return std::unexpected(tool_execution_error(
        kFetchTool, fmt::format("response body was not loaded for {} after HTTP status {}", resource->final_url,
                                resource->status)));
  }
  if (resource->status < 200 || resource->status > 399) {
    co_return std::unexpected(tool_feedback(
        kFetchTool, fmt::format("HTTP {} returned for {}. Verify the URL, authentication, and whether the resource "
                                "exists. Use head_only=true if you only need availability metadata.",
                                resource->status, resource->final_url)));
  }
  std::string body = std::move(*resource->body);
  resource->body.reset();
  if (resource->content_type && base::ascii_lowercase(*resource->content_type).find("image") != std::string::npos) {
    std::string media_type = fetch_image_media_type(body, resource->content_type);
    if (fetch_attaches_image(tool_context, media_type)) {
      co_return co_await fetch_image_result(tool_context, args.url, *resource, std::move(body), std::move(media_type));
    }
  } else if (is_text_like(resource->content_type) || base::utf8_valid(body)) {
    base::Json value = fetch_common_result(args, *resource);
    std::string content = base::utf8_lossy(body);
    value["total_length"] = base::utf8_scalar_count(content);
    value["content"] = std::move(content);
    value["truncated"] = false;
    co_return tools::ToolResult(co_await guard_text_result(std::move(value), tool_context, kFetchTool, "txt",
                                                           "content", "content", kFetchTruncationMarker));
  }
  base::Json value = fetch_common_result(args, *resource);
  value["binary"] = true;
  value["message"] = "binary content is available through download or media tools";
  co_return tools::ToolResult(std::move(value));
}

tools::ToolPtr fetch_tool() {
  return static_tool_with_metadata<FetchArgs>(std::string(kFetchTool), std::string(kFetchDescription),
                                              tool_metadata(kHostIoBundle, false, false), fetch);
}

}  // namespace quorvantis::bundles
