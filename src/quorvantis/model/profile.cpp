#include "quorvantis/model/profile.hpp"

#include <array>

#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

#include "quorvantis/model/schema_transform.hpp"

namespace quorvantis::model {

namespace {

constexpr std::string_view kInlineDefinitionsName = "inline_definitions";

struct ToolTypeName {
  std::string_view tool_type;
  NativeToolKind kind;
};

constexpr std::array<ToolTypeName, 9> kToolTypes{{
    {"web_search", NativeToolKind::web_search},
    {"web_search_preview", NativeToolKind::web_search},
    {"code_execution", NativeToolKind::code_execution},
    {"code_interpreter", NativeToolKind::code_execution},
    {"file_search", NativeToolKind::file_search},
    {"image_generation", NativeToolKind::image_generation},
    {"mcp_server", NativeToolKind::mcp_server},
    {"tool_search", NativeToolKind::tool_search},
    {"google_search", NativeToolKind::google_search},
}};

template <class E>
std::string_view enum_name(E value) {
  std::string_view name = "";
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    if (d.value == value) name = d.name;
  });
  return name;
}

}  // namespace

std::optional<NativeToolKind> native_tool_kind_from_tool_type(std::string_view tool_type) {
  for (const auto& entry : kToolTypes) {
    if (entry.tool_type == tool_type) return entry.kind;
  }
  return std::nullopt;
}

std::string_view to_string(ProtocolFamily family) { return enum_name(family); }
std::string_view to_string(MessageNormalization normalization) { return enum_name(normalization); }
std::string_view to_string(NativeToolKind kind) { return enum_name(kind); }

std::string_view JsonSchemaTransformer::name() const { return kInlineDefinitionsName; }

base::Json JsonSchemaTransformer::transform_schema(const base::Json& schema) const {
  return inline_definitions(schema);
}

ThinkingTags default_thinking_tags() { return {"<think>", "</think>"}; }

ModelProfile ModelProfile::for_protocol(ProtocolFamily family) {
  ModelProfile profile;
  profile.protocol_family = family;
  switch (family) {
    case ProtocolFamily::open_ai_chat_completions:
      profile.message_normalization = MessageNormalization::merge_adjacent_same_role;
      break;
    case ProtocolFamily::open_ai_responses:
      profile.message_normalization = MessageNormalization::preserve_items;
      profile.native_tool_kinds = {NativeToolKind::web_search,       NativeToolKind::code_execution,
                                   NativeToolKind::file_search,      NativeToolKind::image_generation,
                                   NativeToolKind::mcp_server,       NativeToolKind::tool_search};
      break;
    case ProtocolFamily::anthropic_messages:
      profile.message_normalization = MessageNormalization::system_field;
      profile.supports_document_input = true;
      profile.supports_json_object_output = false;
      profile.supports_strict_tool_definitions = false;
      break;
    case ProtocolFamily::gemini_generate_content:
      profile.message_normalization = MessageNormalization::system_instruction;
      profile.native_tool_kinds = {NativeToolKind::code_execution, NativeToolKind::google_search};
      profile.supports_video_input = true;
      profile.supports_audio_input = true;
      profile.supports_document_input = true;
      profile.drops_sampling_with_thinking = false;
      profile.supports_tool_return_media = true;
      profile.supports_strict_tool_definitions = false;
      break;
    case ProtocolFamily::bedrock_converse:
      profile.message_normalization = MessageNormalization::system_field;
      profile.supports_document_input = true;
      profile.supports_thinking = false;
      profile.drops_sampling_with_thinking = false;
      profile.default_structured_output_mode = StructuredOutputMode::output_tool;
      profile.supports_json_schema_output = false;
      profile.supports_json_object_output = false;
      profile.supports_strict_tool_definitions = false;
      break;
  }
  return profile;
}

}  // namespace quorvantis::model
