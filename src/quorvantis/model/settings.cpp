#include "quorvantis/model/settings.hpp"

#include <array>

namespace quorvantis::model {

namespace {

using base::Json;

constexpr std::string_view kToolChoiceExpected = "internally tagged enum ToolChoice";
constexpr std::string_view kObjectExpected = "a map";
constexpr std::string_view kExtraBodyKey = "extra_body";
constexpr std::array<std::string_view, 3> kThinkingOffWords{"off", "none", "disabled"};

template <class E>
struct EnumNames;

template <>
struct EnumNames<ServiceTier> {
  static constexpr std::string_view kType = "ServiceTier";
  static constexpr std::array<std::string_view, 4> kNames{"auto", "default", "flex", "priority"};
  static constexpr std::array<ServiceTier, 4> kValues{ServiceTier::auto_, ServiceTier::default_,
                                                      ServiceTier::flex, ServiceTier::priority};
};

template <>
struct EnumNames<ResponseStreamTransport> {
  static constexpr std::string_view kType = "ResponseStreamTransport";
  static constexpr std::array<std::string_view, 3> kNames{"http", "web_socket", "auto"};
  static constexpr std::array<ResponseStreamTransport, 3> kValues{
      ResponseStreamTransport::http, ResponseStreamTransport::web_socket,
      ResponseStreamTransport::auto_};
};

template <>
struct EnumNames<OpenAiPromptCacheMode> {
  static constexpr std::string_view kType = "OpenAiPromptCacheMode";
  static constexpr std::array<std::string_view, 2> kNames{"implicit", "explicit"};
  static constexpr std::array<OpenAiPromptCacheMode, 2> kValues{OpenAiPromptCacheMode::implicit,
                                                                OpenAiPromptCacheMode::explicit_};
};

template <>
struct EnumNames<OpenAiPromptCacheTtl> {
  static constexpr std::string_view kType = "OpenAiPromptCacheTtl";
  static constexpr std::array<std::string_view, 1> kNames{"30m"};
  static constexpr std::array<OpenAiPromptCacheTtl, 1> kValues{OpenAiPromptCacheTtl::minutes_30};
};

bool is_off_word(std::string_view word) {
  for (auto off : kThinkingOffWords) {
    if (word == off) return true;
  }
  return false;
}

}  // namespace

template <class E>
void NamedEnumCodec<E>::write(base::Writer& w, E value) {
  using Names = EnumNames<E>;
  for (std::size_t i = 0; i < Names::kValues.size(); ++i) {
    if (Names::kValues[i] == value) return w.value(Names::kNames[i]);
  }
  w.null();
}

template <class E>
base::Decoded<E> NamedEnumCodec<E>::read(const Json& json) {
  using Names = EnumNames<E>;
  if (!json.is_string()) {
    return std::unexpected(
        base::decode_error::invalid_type(json, base::detail::expecting_enum(Names::kType)));
  }
  const auto& name = json.get_ref<const std::string&>();
  for (std::size_t i = 0; i < Names::kNames.size(); ++i) {
    if (Names::kNames[i] == name) return Names::kValues[i];
  }
  return std::unexpected(base::decode_error::unknown_variant(name, Names::kNames));
}

template struct NamedEnumCodec<ServiceTier>;
template struct NamedEnumCodec<ResponseStreamTransport>;
template struct NamedEnumCodec<OpenAiPromptCacheMode>;
template struct NamedEnumCodec<OpenAiPromptCacheTtl>;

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
  if (!variant) return std::unexpected(std::move(variant.error()));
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
