#pragma once
// User content mapped into provider content elements.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/model_error.hpp"

namespace quorvantis::providers::content {

// Thinking sent to a provider that cannot take it as its own: visible text between think tags.
std::string think_tagged(const std::string& text);

// "image/..." exactly (case-sensitive).
bool is_image_media_type(std::string_view media_type);

// "data:<media type>;base64,<standard base64 of the bytes>".
std::string binary_data_url(const model::BinaryContent& binary);

// The Chat Completions "content" of a user prompt: a lone text part as a plain string, otherwise
// an array of elements; cache points mark the previous element for the GPT-5.6 family only.
std::expected<base::Json, model::ModelError> openai_chat_content_with_cache_points(
    const std::vector<model::ContentPart>& parts, bool gpt_5_6_family);

}  // namespace quorvantis::providers::content
