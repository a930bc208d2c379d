#include "quorvantis/model/http_presets.hpp"

#include <fmt/format.h>

namespace quorvantis::model {
namespace {

constexpr std::string_view kResponsesPath = "responses";
constexpr std::string_view kChatCompletionsPath = "chat/completions";
constexpr std::string_view kMessagesPath = "messages";
constexpr std::string_view kAnthropicKeyHeader = "x-api-key";
constexpr std::string_view kAnthropicVersionHeader = "anthropic-version";
constexpr std::string_view kAnthropicVersion = "2023-06-01";
constexpr std::string_view kGeminiKeyHeader = "x-goog-api-key";
constexpr std::string_view kGeminiApiVersion = "v1beta";

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (const char c : segment) {
    if (is_unreserved(c)) {
      out.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

HttpModelConfig openai_responses_http_config(std::string api_key) {
  auto config = HttpModelConfig::provider_endpoint(std::string(kOpenAiBaseUrl), std::string(kResponsesPath));
  config.auth = BearerAuth{std::move(api_key)};
  return config;
}

HttpModelConfig openai_chat_http_config(std::string api_key) {
  auto config =
      HttpModelConfig::provider_endpoint(std::string(kOpenAiBaseUrl), std::string(kChatCompletionsPath));
  config.auth = BearerAuth{std::move(api_key)};
  return config;
}

HttpModelConfig anthropic_http_config(std::string api_key) {
  auto config =
      HttpModelConfig::provider_endpoint(std::string(kAnthropicBaseUrl), std::string(kMessagesPath));
  config.auth = HeaderAuth{std::string(kAnthropicKeyHeader), std::move(api_key)};
  config.headers.emplace(kAnthropicVersionHeader, kAnthropicVersion);
  return config;
}

HttpModelConfig gemini_http_config(std::string api_key, std::string_view model) {
  std::string path = fmt::format("models/{}:generateContent", percent_encode_path_segment(model));
  HttpModelConfig config(std::string(kGeminiBaseUrl), path);
  config.api_version = std::string(kGeminiApiVersion);
  config.provider_path = std::move(path);
  config.auth = HeaderAuth{std::string(kGeminiKeyHeader), std::move(api_key)};
  return config;
}

}  // namespace quorvantis::model
