#include "quorvantis/bundles/web/web_media_class.hpp"

#include <algorithm>
#include <array>

#include "quorvantis/base/ascii.hpp"
#include "quorvantis/base/utf8.hpp"

namespace quorvantis::bundles {

namespace {

struct MediaClassExtensions {
  MediaClass media_class;
  std::array<std::string_view, 8> extensions;
};

constexpr std::array<MediaClassExtensions, 5> kMediaClassExtensions{{
    {MediaClass::image, {"png", "jpg", "jpeg", "gif", "webp", "bmp", "svg"}},
    {MediaClass::video, {"mp4", "mov", "m4v", "avi", "mkv", "webm"}},
    {MediaClass::audio, {"mp3", "wav", "ogg", "m4a", "aac", "flac"}},
    {MediaClass::document, {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "epub"}},
    {MediaClass::text, {"md", "htm", "html", "txt", "xml", "csv", "json"}},
}};

struct MediaTypeExtension {
  std::string_view media_type;
  std::string_view extension;
};

// The two tables are not inverses: each holds only its own rows.
constexpr std::array<MediaTypeExtension, 18> kExtensionByContentType{{
    {"text/plain", "txt"},      {"text/html", "html"},        {"text/markdown", "md"},   {"text/xml", "xml"},
    {"application/xml", "xml"}, {"application/json", "json"}, {"application/pdf", "pdf"}, {"image/png", "png"},
    {"image/jpeg", "jpg"},      {"image/gif", "gif"},         {"image/webp", "webp"},    {"video/mp4", "mp4"},
    {"video/webm", "webm"},     {"video/quicktime", "mov"},   {"audio/mpeg", "mp3"},     {"audio/mp4", "m4a"},
    {"audio/wav", "wav"},       {"audio/ogg", "ogg"},
}};

constexpr std::array<MediaTypeExtension, 27> kContentTypeByExtension{{
    {"text/plain", "txt"},
    {"text/markdown", "md"},
    {"text/html", "html"},
    {"text/html", "htm"},
    {"application/json", "json"},
    {"application/pdf", "pdf"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/jpeg", "jpeg"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"video/mp4", "mp4"},
    {"video/webm", "webm"},
    {"video/quicktime", "mov"},
    {"video/x-m4v", "m4v"},
    {"video/x-msvideo", "avi"},
    {"video/x-matroska", "mkv"},
    {"audio/mpeg", "mp3"},
    {"audio/mp4", "m4a"},
    {"audio/wav", "wav"},
    {"audio/ogg", "ogg"},
    {"audio/aac", "aac"},
    {"audio/flac", "flac"},
    {"audio/opus", "opus"},
}};

bool media_class_contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::ranges::any_of(parts, [&](std::string_view part) { return text.find(part) != std::string_view::npos; });
}

}  // namespace

std::string_view media_class_name(MediaClass media_class) {
  switch (media_class) {
    case MediaClass::image: return "image";
    case MediaClass::video: return "video";
    case MediaClass::audio: return "audio";
    case MediaClass::document: return "document";
    case MediaClass::text: return "text";
    case MediaClass::unknown: break;
  }
  return "unknown";
}

std::string media_type_essence(const std::optional<std::string>& content_type) {
  if (!content_type) return {};
  const std::string_view type = *content_type;
  return base::ascii_lowercase(base::trim_white_space(type.substr(0, type.find(';'))));
}

std::optional<std::string> filename_extension(std::string_view text) {
  text = text.substr(0, text.find_first_of("?#"));
  if (const std::size_t slash = text.rfind('/'); slash != std::string_view::npos) text.remove_prefix(slash + 1);
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view candidate = text.substr(dot + 1);
  if (candidate.empty() || candidate.size() > 12) return std::nullopt;
  const bool alphanumeric = std::ranges::all_of(candidate, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  if (!alphanumeric) return std::nullopt;
  return base::ascii_lowercase(candidate);
}

std::optional<std::string_view> extension_for_content_type(const std::optional<std::string>& content_type) {
  if (!content_type) return std::nullopt;
  const std::string essence = media_type_essence(content_type);
  for (const auto& row : kExtensionByContentType) {
    if (row.media_type == essence) return row.extension;
  }
  return std::nullopt;
}

std::optional<std::string_view> content_type_from_extension(std::string_view text) {
  const auto extension = filename_extension(text);
  if (!extension) return std::nullopt;
  for (const auto& row : kContentTypeByExtension) {
    if (row.extension == *extension) return row.media_type;
  }
  return std::nullopt;
}

MediaClass classify_media(const std::optional<std::string>& content_type, std::string_view url) {
  const std::string essence = media_type_essence(content_type);
  if (essence.starts_with("image/")) return MediaClass::image;
  if (essence.starts_with("video/")) return MediaClass::video;
  if (essence.starts_with("audio/")) return MediaClass::audio;
  if (essence.starts_with("text/")) return MediaClass::text;
  if (media_class_contains_any(essence, {"html", "json"})) return MediaClass::text;
  if (media_class_contains_any(essence, {"pdf", "officedocument", "msword", "ms-excel", "ms-powerpoint", "epub"})) {
    return MediaClass::document;
  }
  const auto extension = filename_extension(url);
  if (!extension) return MediaClass::unknown;
  for (const auto& entry : kMediaClassExtensions) {
    if (std::ranges::find(entry.extensions, *extension) != entry.extensions.end()) return entry.media_class;
  }
  return MediaClass::unknown;
}

}  // namespace quorvantis::bundles
