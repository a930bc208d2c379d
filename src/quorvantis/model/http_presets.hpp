#pragma once
// Default HTTP configurations of the four supported HTTP APIs, built from an API key.

#include <string>
#include <string_view>

#include "quorvantis/model/http_config.hpp"

namespace quorvantis::model {

inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com/v1";
inline constexpr std::string_view kGeminiBaseUrl = "https://generativelanguage.googleapis.com/v1beta";

HttpModelConfig openai_responses_http_config(std::string api_key);
HttpModelConfig openai_chat_http_config(std::string api_key);
HttpModelConfig anthropic_http_config(std::string api_key);
// The key travels in the "x-goog-api-key" header, never in the URL, and the model name is
// percent-encoded as one path segment, so neither can reshape the request or reach a logged URL.
HttpModelConfig gemini_http_config(std::string api_key, std::string_view model);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string percent_encode_path_segment(std::string_view segment);

}  // namespace quorvantis::model
