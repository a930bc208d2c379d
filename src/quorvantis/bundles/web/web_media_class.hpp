#pragma once
// What a remote resource is, told from its media type and, failing that, from the extension of its
// URL, and the small tables between media types and extensions: the scrape, download and media
// reading tools read URLs with the same rules.

#include <optional>
#include <string>
#include <string_view>

namespace quorvantis::bundles {

enum class MediaClass { image, video, audio, document, text, unknown };

// "image", "video", "audio", "document", "text" or "unknown".
std::string_view media_class_name(MediaClass media_class);

// The content type's part before ";", trimmed and lower-cased; "" without one.
std::string media_type_essence(const std::optional<std::string>& content_type);

// The lower-cased text after the last "." of the last "/"-separated part of the URL or path, cut at
// its first "?" or "#"; it counts only as 1 to 12 ASCII letters or digits. A URL without a path
// gives its host's last label.
std::optional<std::string> filename_extension(std::string_view text);

// The extension of a content type (its lower-cased part before ";"), for the types downloads are
// named after; none for others.
std::optional<std::string_view> extension_for_content_type(const std::optional<std::string>& content_type);

// The content type that the URL's or path's `filename_extension` names, for the known extensions.
std::optional<std::string_view> content_type_from_extension(std::string_view text);

// By the media type's essence first (image/, video/, audio/, text/, then names of text and document
// formats), else by the URL's file extension.
MediaClass classify_media(const std::optional<std::string>& content_type, std::string_view url);

}  // namespace quorvantis::bundles
