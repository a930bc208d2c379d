#pragma once
// The `read_media` tool: an image, video or audio resource behind an http(s) URL, attached to the
// conversation when the active model takes that kind natively, else handed to the host's media
// analyser. Video-site links are passed on as URLs, never downloaded.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/record.hpp"
#include "quorvantis/bundles/web/web_http.hpp"
#include "quorvantis/bundles/web/web_media_class.hpp"
#include "quorvantis/context/config.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::bundles {

// The video site's main domain (with any subdomain) and its short-link domain.
inline constexpr std::string_view kYoutubeDomain = "youtube.com";
inline constexpr std::string_view kYoutubeShortDomain = "youtu.be";

struct ReadMediaArgs {
  std::string url;
  std::optional<std::string> instructions;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("url", &ReadMediaArgs::url).described("HTTP or HTTPS media URL to read."),
                           field("instructions", &ReadMediaArgs::instructions)
                               .described("Optional focused instructions for media analysis."));
  }
};

// The call's tool configuration, or the defaults without a runtime snapshot.
context::ToolConfig tool_config(const tools::ToolContext& tool_context);

bool is_youtube_url(const WebUrl& url);

struct LoadedMediaClass {
  MediaClass media_class = MediaClass::unknown;
  std::optional<std::string> media_type;
};

// By the bytes' signature, then the declared type, then the extension of the final or given URL.
LoadedMediaClass classify_loaded_media(std::string_view bytes, const HttpResource& resource, std::string_view url);

// The signature's image type for PNG, JPEG, GIF and WebP bytes, else the declared type, else
// "application/octet-stream".
std::string normalized_image_media_type(std::string_view bytes, const std::optional<std::string>& declared);

std::string unsupported_media_message(MediaClass media_class, std::string_view url);

std::string media_prompt(MediaClass media_class, std::string_view url, const std::optional<std::string>& instructions);

boost::asio::awaitable<tools::ToolOutcome> read_media(tools::ToolContext tool_context, ReadMediaArgs args);

tools::ToolPtr read_media_tool();

}  // namespace quorvantis::bundles
