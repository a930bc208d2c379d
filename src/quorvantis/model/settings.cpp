#include "quorvantis/model/settings.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record_codec.hpp"

#include <array>

namespace quorvantis::model {

namespace {

using base::Json;

constexpr std::string_view kToolChoiceExpected = "internally tagged enum ToolChoice";
constexpr std::string_view kObjectExpected = "a map";
constexpr std::string_view kExtraBodyKey = "extra_body";
constexpr std::array<std::string_view, 3> kThinkingOffWords{"off", "none", "disabled"};

bool is_off_word(std::string_view word) {
  for (auto off : kThinkingOffWords) {
    if (word == off) return true;
  }
  return false;
}

}  // namespace

bool thinking_is_on(const std::optional<ThinkingSettings>& thinking) {
  if (!thinking) return false;
  if (thinking->mode && is_off_word(*thinking->mode)) return false;
  return !thinking->effort.empty() && !is_off_word(thinking->effort);
}

Json to_json(const ModelSettings& settings) { return base::to_json(settings); }

base::Decoded<ModelSettings> model_settings_from_json(const Json& json) {
  return base::from_json<ModelSettings>(json);
}

base::Decoded<ModelSettings> model_settings_from_json_text(std::string_view text) {
  return base::from_json_text<ModelSettings>(text);
}

}  // namespace quorvantis::model

namespace quorvantis::base {

void Codec<model::ToolChoice>::write(Writer& w, const model::ToolChoice& value) {
  Codec<model::ToolChoiceVariant>::write(w, value.variant());
}

Decoded<model::ToolChoice> Codec<model::ToolChoice>::read(const Json& json) {
  if (!json.is_object()) {
    return std::unexpected(decode_error::invalid_type(json, model::kToolChoiceExpected));
  }
  auto variant = Codec<model::ToolChoiceVariant>::read(json);
  if (!variant) return base::forward_error(std::move(variant));
  model::ToolChoice choice;
  static_cast<model::ToolChoiceVariant&>(choice) = std::move(*variant);
  return choice;
}

void Codec<model::ModelSettings>::write(Writer& w, const model::ModelSettings& value) {
  write_record(w, value);
}

Decoded<model::ModelSettings> Codec<model::ModelSettings>::read(const Json& json) {
  auto settings = read_record<model::ModelSettings>(json);
  if (settings && !settings->extra_body.is_object()) {
    return std::unexpected(decode_error::invalid_type(settings->extra_body, model::kObjectExpected));
  }
  return settings;
}

}  // namespace quorvantis::base

QUORVANTIS_DEFINE_RECORD(quorvantis::model::OpenAiPromptCacheOptions);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ThinkingSettings);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ProviderReplaySettings);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::OpenAiChatSettings);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::OpenAiResponsesSettings);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::AnthropicSettings);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::GoogleSettings);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::BedrockSettings);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::CodexSettings);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::GatewaySettings);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ProviderSettings);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ToolChoiceTools);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ToolChoiceToolOrOutput);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ToolChoiceTool);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ToolChoiceVariant);
