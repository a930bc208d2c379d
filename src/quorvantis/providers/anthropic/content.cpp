#include "quorvantis/providers/anthropic/content.hpp"

#include <variant>

#include "quorvantis/base/base64.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/model/media.hpp"
#include "quorvantis/providers/anthropic/settings.hpp"

namespace quorvantis::providers::anthropic::content {

namespace {

using model::ModelError;

std::optional<ModelError> refused_media(const std::string& media_type) {
  if (media_type.starts_with("audio/") || media_type.starts_with("video/")) {
    return ModelError::message_mapping(std::string(kUnsupportedMediaPrefix) + media_type);
  }
  return std::nullopt;
}

}  // namespace

base::Json anthropic_image_url(const std::string& url) {
  return {{"type", "image"}, {"source", {{"type", "url"}, {"url", url}}}};
}

std::expected<base::Json, ModelError> anthropic_url_content(const std::string& url, const std::string& media_type) {
  if (media_type.starts_with("image/")) return anthropic_image_url(url);
  if (auto error = refused_media(media_type)) return std::unexpected(std::move(*error));
  return base::Json{{"type", "document"}, {"source", {{"type", "url"}, {"url", url}}}};
}

std::expected<base::Json, ModelError> anthropic_binary_content(std::span<const std::uint8_t> data,
                                                               const std::string& media_type) {
  const auto base64 = [&] {
    return base::Json{{"type", "base64"}, {"media_type", media_type}, {"data", base::base64_encode(data)}};
  };
  if (media_type.starts_with("image/")) return base::Json{{"type", "image"}, {"source", base64()}};
  if (auto error = refused_media(media_type)) return std::unexpected(std::move(*error));
  if (media_type == "text/plain") {
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    return base::Json{{"type", "document"},
                      {"source", {{"type", "text"}, {"media_type", "text/plain"}, {"data", base::utf8_lossy(bytes)}}}};
  }
  return base::Json{{"type", "document"}, {"source", base64()}};
}

base::Json anthropic_tool_result(const model::ToolReturnPart& part) {
  base::Json block = {{"type", "tool_result"},
                      {"tool_use_id", part.tool_call_id},
                      {"content", part.content.text()},
                      {"is_error", part.is_error}};
  if (const auto it = part.metadata.find("cache_control"); it != part.metadata.end()) block["cache_control"] = it->second;
  return block;
}

std::expected<std::vector<base::Json>, ModelError> anthropic_content_from_content(
    const std::vector<model::ContentPart>& parts) {
  auto blocks = base::Json::array();
  for (const auto& part : parts) {
    std::expected<base::Json, ModelError> block = base::Json();
    std::optional<ModelError> error;
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, model::CachePoint>) {
            error = settings::apply_anthropic_cache_point(blocks, p);
            block = base::Json();
          } else if constexpr (std::is_same_v<P, model::TextContent>) {
            block = base::Json{{"type", "text"}, {"text", p.text}};
          } else if constexpr (std::is_same_v<P, model::ImageUrl>) {
            block = anthropic_image_url(p.url);
          } else if constexpr (std::is_same_v<P, model::FileUrl>) {
            block = anthropic_url_content(p.url, p.media_type);
          } else if constexpr (std::is_same_v<P, model::ResourceRef>) {
            block = anthropic_url_content(p.uri, p.media_type);
          } else if constexpr (std::is_same_v<P, model::BinaryContent>) {
            block = anthropic_binary_content(p.data, p.media_type);
          } else if constexpr (std::is_same_v<P, model::DataUrl>) {
            auto parsed = model::parse_data_url(p.data_url);
            if (!parsed) {
              error = ModelError::message_mapping(std::string(kInvalidDataUrlPrefix) + parsed.error());
            } else {
              block = anthropic_binary_content(parsed->bytes, parsed->media_type);
            }
          }
        },
        part);
    if (error) return std::unexpected(std::move(*error));
    if (!block) return base::forward_error(std::move(block));
    if (!block->is_null()) blocks.push_back(std::move(*block));
  }
  return std::move(blocks.get_ref<base::Json::array_t&>());
}

}  // namespace quorvantis::providers::anthropic::content
