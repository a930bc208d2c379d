#include "quorvantis/model_client/output_schema.hpp"

namespace quorvantis::model_client::output_schema {

namespace {

using model::OutputMode;
using model::ProtocolFamily;

// The object member `key` of the body, made when missing; null when it exists but is no object.
base::Json* entry(base::Json& body, const char* key) {
  auto found = body.find(key);
  if (found == body.end()) return &(body[key] = base::Json::object());
  return found->is_object() ? &*found : nullptr;
}

// The schema's "schema" member, or the whole value.
const base::Json& schema_of(const base::Json& schema) {
  if (schema.is_object()) {
    if (auto inner = schema.find("schema"); inner != schema.end()) return *inner;
  }
  return schema;
}

}  // namespace

void apply_output_schema(base::Json& body, const model::ModelProfile& profile, const model::PreparedModelRequest& prepared) {
  const OutputMode mode = prepared.output_mode;
  if ((mode != OutputMode::native_json_schema && mode != OutputMode::native_json_object) || !body.is_object()) return;
  const bool object_mode = mode == OutputMode::native_json_object;
  const std::optional<base::Json>& schema = prepared.params.output_schema;
  switch (profile.protocol_family) {
    case ProtocolFamily::open_ai_chat_completions:
      if (object_mode) {
        body["response_format"] = {{"type", "json_object"}};
      } else if (schema) {
        base::Json json_schema = *schema;
        // The provider takes the description as an optional string and refuses a null one.
        if (json_schema.is_object()) {
          if (auto description = json_schema.find("description");
              description != json_schema.end() && description->is_null()) {
            json_schema.erase(description);
          }
        }
        body["response_format"] = {{"type", "json_schema"}, {"json_schema", std::move(json_schema)}};
      }
      return;
    case ProtocolFamily::open_ai_responses: {
      if (!object_mode && !schema) return;
      base::Json* text = entry(body, "text");
      if (text == nullptr) return;
      if (object_mode) {
        (*text)["format"] = {{"type", "json_object"}};
        return;
      }
      const base::Json* name = schema->is_object() && schema->contains("name") ? &(*schema)["name"] : nullptr;
      const base::Json* strict = schema->is_object() && schema->contains("strict") ? &(*schema)["strict"] : nullptr;
      (*text)["format"] = {{"type", "json_schema"},
                           {"name", name && name->is_string() ? *name : base::Json("output")},
                           {"schema", schema_of(*schema)},
                           {"strict", strict && strict->is_boolean() ? *strict : base::Json(true)}};
      return;
    }
    case ProtocolFamily::anthropic_messages: {
      if (object_mode || !schema) return;
      base::Json* config = entry(body, "output_config");
      if (config == nullptr) return;
      (*config)["format"] = {{"type", "json_schema"}, {"schema", schema_of(*schema)}};
      return;
    }
    case ProtocolFamily::gemini_generate_content: {
      base::Json* config = entry(body, "generationConfig");
      if (config == nullptr) return;
      (*config)["responseMimeType"] = "application/json";
      if (!object_mode && schema) (*config)["responseSchema"] = schema_of(*schema);
      return;
    }
    default:
      return;
  }
}

}  // namespace quorvantis::model_client::output_schema
