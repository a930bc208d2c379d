#pragma once
// User content and tool results as Anthropic content blocks.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/model_error.hpp"

namespace quorvantis::providers::anthropic::content {

inline constexpr std::string_view kUnsupportedMediaPrefix = "Anthropic Messages does not support media type ";
inline constexpr std::string_view kInvalidDataUrlPrefix = "invalid Anthropic data URL: ";

// The blocks of one user prompt's content; a cache point marks the block before it.
std::expected<std::vector<base::Json>, model::ModelError> anthropic_content_from_content(
    const std::vector<model::ContentPart>& parts);

base::Json anthropic_image_url(const std::string& url);

// An image for "image/...", a refusal for audio and video, a document for anything else.
std::expected<base::Json, model::ModelError> anthropic_url_content(const std::string& url, const std::string& media_type);

// As URL content, with the bytes in base64; "text/plain" exactly is sent as text.
std::expected<base::Json, model::ModelError> anthropic_binary_content(std::span<const std::uint8_t> data,
                                                                      const std::string& media_type);

// The content as compact JSON text; a "cache_control" in the part's metadata is copied.
base::Json anthropic_tool_result(const model::ToolReturnPart& part);

}  // namespace quorvantis::providers::anthropic::content
