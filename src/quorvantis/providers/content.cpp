#include "quorvantis/providers/content.hpp"

#include <variant>

#include "quorvantis/base/base64.hpp"
#include "quorvantis/providers/openai_common.hpp"

namespace quorvantis::providers::content {

namespace {

base::Json chat_media_element(const std::string& url, const std::string& media_type) {
  if (is_image_media_type(media_type)) return {{"type", "image_url"}, {"image_url", {{"url", url}}}};
  return {{"type", "file"}, {"file", {{"file_data", url}, {"media_type", media_type}}}};
}

}  // namespace

std::string think_tagged(const std::string& text) { return "<think>\n" + text + "\n</think>"; }

bool is_image_media_type(std::string_view media_type) { return media_type.starts_with("image/"); }

std::string binary_data_url(const model::BinaryContent& binary) {
  return "data:" + binary.media_type + ";base64," + base::base64_encode(binary.data);
}

std::expected<base::Json, model::ModelError> openai_chat_content_with_cache_points(
    const std::vector<model::ContentPart>& parts, bool gpt_5_6_family) {
  if (parts.size() == 1) {
    if (const auto* text = std::get_if<model::TextContent>(&parts.front())) return base::Json(text->text);
  }
  auto elements = base::Json::array();
  for (const auto& part : parts) {
    std::optional<model::ModelError> error;
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, model::CachePoint>) {
            error = openai_common::apply_cache_point(elements, p, gpt_5_6_family);
          } else if constexpr (std::is_same_v<P, model::TextContent>) {
            elements.push_back({{"type", "text"}, {"text", p.text}});
          } else if constexpr (std::is_same_v<P, model::ImageUrl>) {
            elements.push_back({{"type", "image_url"}, {"image_url", {{"url", p.url}}}});
          } else if constexpr (std::is_same_v<P, model::FileUrl>) {
            elements.push_back({{"type", "file"}, {"file", {{"file_data", p.url}, {"media_type", p.media_type}}}});
          } else if constexpr (std::is_same_v<P, model::BinaryContent>) {
            elements.push_back(chat_media_element(binary_data_url(p), p.media_type));
          } else if constexpr (std::is_same_v<P, model::ResourceRef>) {
            elements.push_back(chat_media_element(p.uri, p.media_type));
          } else if constexpr (std::is_same_v<P, model::DataUrl>) {
            elements.push_back(chat_media_element(p.data_url, p.media_type));
          }
        },
        part);
    if (error) return std::unexpected(std::move(*error));
  }
  return elements;
}

}  // namespace quorvantis::providers::content
