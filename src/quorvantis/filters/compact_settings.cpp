#include "quorvantis/filters/compact_settings.hpp"

#include <algorithm>
#include <string>

#include "quorvantis/base/utf8.hpp"

namespace quorvantis::filters::compact::settings {

namespace {

void strip_compact_unsupported_json(base::Json& body) {
  if (body.is_object()) strip_compact_unsupported_body(body.get_ref<base::JsonObject&>());
}

}  // namespace

model::ModelSettings compact_model_settings(const std::optional<model::ModelSettings>& model_defaults,
                                            const std::optional<model::ModelSettings>& overlay) {
  // With neither, the call still gets the cap: an uncapped summary is what this call must avoid.
  model::ModelSettings settings;
  if (model_defaults && overlay) {
    settings = model_defaults->merge(*overlay);
  } else if (model_defaults) {
    settings = *model_defaults;
  } else if (overlay) {
    settings = *overlay;
  }
  settings.max_tokens = std::min(settings.max_tokens.value_or(kCompactMaxTokens), kCompactMaxTokens);
  settings.thinking.reset();
  settings.provider_replay = model::ProviderReplaySettings{
      .previous_response_id = std::nullopt,
      .conversation_id = std::nullopt,
      .send_item_ids = false,
      .include_encrypted_reasoning = false,
  };
  strip_compact_unsupported_json(settings.extra_body);
  if (settings.provider_options) strip_compact_unsupported_json(*settings.provider_options);
  strip_unsupported_beta_header(settings.extra_headers);
  return settings;
}

model::ModelRequestParameters compact_request_params(const model::ModelRequestParameters& parameters) {
  auto params = parameters;
  params.output_schema.reset();
  params.output_mode.reset();
  params.thinking.reset();
  params.allow_text_output = true;
  strip_compact_unsupported_body(params.extra_body);
  strip_compact_unsupported_json(params.http.extra_body);
  strip_unsupported_beta_header(params.http.headers);
  return params;
}

void strip_compact_unsupported_body(base::JsonObject& body) {
  for (auto key : kUnsupportedBodyKeys) body.erase(std::string(key));
  strip_clear_thinking_edits(body);
}

void strip_clear_thinking_edits(base::JsonObject& body) {
  auto management = body.find(std::string(kContextManagementKey));
  if (management == body.end() || !management->second.is_object()) return;
  auto& fields = management->second.get_ref<base::JsonObject&>();
  auto edits = fields.find(std::string(kEditsKey));
  if (edits == fields.end() || !edits->second.is_array()) return;
  auto& list = edits->second.get_ref<base::Json::array_t&>();
  std::erase_if(list, [](const base::Json& edit) {
    if (!edit.is_object()) return false;
    auto type = edit.find("type");
    return type != edit.end() && type->is_string() &&
           type->get_ref<const std::string&>().find(kClearThinkingEdit) != std::string::npos;
  });
  if (!list.empty()) return;
  fields.erase(edits);
  if (fields.empty()) body.erase(management);
}

void strip_unsupported_beta_header(model::HeaderMap& headers) {
  auto header = headers.find(std::string(kBetaHeader));
  if (header == headers.end()) return;
  std::string kept;
  std::string_view rest = header->second;
  while (true) {
    const auto comma = rest.find(',');
    const auto item = base::trim_white_space(rest.substr(0, comma));
    if (!item.empty() && item != kInterleavedThinkingBeta) {
      if (!kept.empty()) kept += ',';
      kept += item;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (kept.empty()) {
    headers.erase(header);
  } else {
    header->second = std::move(kept);
  }
}

}  // namespace quorvantis::filters::compact::settings
