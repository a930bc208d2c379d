#pragma once
// What a model and its wire protocol can do, and how requests to it must be shaped.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/describe/enum.hpp>

#include "quorvantis/base/json.hpp"

namespace quorvantis::model {

// The wire protocol a model speaks; picks the wire adapter.
enum class ProtocolFamily {
  open_ai_chat_completions,
  open_ai_responses,
  anthropic_messages,
  gemini_generate_content,
  bedrock_converse,
};
BOOST_DESCRIBE_ENUM(ProtocolFamily, open_ai_chat_completions, open_ai_responses, anthropic_messages,
                    gemini_generate_content, bedrock_converse)

// How history is reshaped before a request.
enum class MessageNormalization {
  merge_adjacent_same_role,
  preserve_items,
  system_field,
  system_instruction,
  wrap_inline_system,
};
BOOST_DESCRIBE_ENUM(MessageNormalization, merge_adjacent_same_role, preserve_items, system_field,
                    system_instruction, wrap_inline_system)

// Provider built-in tools; the declaration order is the order of a set of kinds.
enum class NativeToolKind {
  web_search,
  code_execution,
  file_search,
  image_generation,
  mcp_server,
  tool_search,
  google_search,
};
BOOST_DESCRIBE_ENUM(NativeToolKind, web_search, code_execution, file_search, image_generation,
                    mcp_server, tool_search, google_search)

// The kind named by a provider's tool type text (exact, case-sensitive), if any.
std::optional<NativeToolKind> native_tool_kind_from_tool_type(std::string_view tool_type);

// A profile's default way of obtaining structured output.
enum class StructuredOutputMode { native_json_schema, native_json_object, output_tool, prompted };
BOOST_DESCRIBE_ENUM(StructuredOutputMode, native_json_schema, native_json_object, output_tool,
                    prompted)

std::string_view to_string(ProtocolFamily family);
std::string_view to_string(MessageNormalization normalization);
std::string_view to_string(NativeToolKind kind);

// The rewrite applied to tool parameter and output schemas before they are sent.
struct JsonSchemaTransformer {
  enum class Kind { inline_definitions };
  Kind kind = Kind::inline_definitions;

  // The name request preparation reports in its diagnostics.
  std::string_view name() const;
  base::Json transform_schema(const base::Json& schema) const;

  bool operator==(const JsonSchemaTransformer&) const = default;
};

using ThinkingTags = std::pair<std::string, std::string>;

// "<think>" and "</think>".
ThinkingTags default_thinking_tags();

// The prompted-output instruction; "{schema}" stands for the output schema.
inline constexpr std::string_view kPromptedOutputTemplate =
    "Always respond with a JSON object that matches this schema:\n\n{schema}\n\n"
    "Don't include any text or Markdown fencing before or after.";

struct ModelProfile {
  ThinkingTags thinking_tags = default_thinking_tags();
  std::string prompted_output_template{kPromptedOutputTemplate};
  std::set<NativeToolKind> native_tool_kinds;
  bool supports_image_output = false;
  bool supports_image_input = true;
  bool supports_video_input = false;
  bool supports_audio_input = false;
  bool supports_document_input = false;
  bool supports_thinking = true;
  bool supports_prompt_cache_key = false;
  bool supports_session_affinity = false;
  bool thinking_required = false;
  bool drops_sampling_with_thinking = true;
  bool native_output_schema_instruction = false;
  std::optional<JsonSchemaTransformer> json_schema_transformer;
  StructuredOutputMode default_structured_output_mode = StructuredOutputMode::native_json_schema;
  ProtocolFamily protocol_family = ProtocolFamily::open_ai_chat_completions;
  MessageNormalization message_normalization = MessageNormalization::merge_adjacent_same_role;
  // Capability flags carried through clones and overrides for the wire adapters; nothing in the
  // profile itself reads them.
  bool supports_tools = true;
  bool supports_tool_return_media = false;
  bool supports_json_schema_output = true;
  bool supports_json_object_output = true;
  bool supports_strict_tool_definitions = true;
  bool ignores_leading_stream_whitespace = false;

  // The default profile of a protocol family.
  static ModelProfile for_protocol(ProtocolFamily family);

  bool operator==(const ModelProfile&) const = default;
};

}  // namespace quorvantis::model
