#pragma once
// The Gemini generateContent format: the request body (the model name travels in the URL) and
// the whole reply. Thought signatures go back on the parts they came with.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/model_error.hpp"
#include "quorvantis/model/settings.hpp"
#include "quorvantis/model/tool_definition.hpp"

namespace quorvantis::providers {

class GeminiGenerateContentAdapter {
 public:
  // Never fails.
  static std::expected<base::Json, model::ModelError> build_request_with_native_tools(
      const std::vector<model::ModelMessage>& messages, const std::optional<model::ModelSettings>& settings,
      const std::vector<model::ToolDefinition>& tools, const std::vector<model::NativeToolDefinition>& native_tools);

  // Fails only without a first candidate.
  static std::expected<model::ModelResponse, model::ModelError> parse_response(const base::Json& body);
};

namespace gemini {

// Sent on the first call of a model turn that carries no signature of its own.
inline constexpr std::string_view kSkipThoughtSignature = "skip_thought_signature_validator";

// "thought" and "thoughtSignature" (else "thought_signature") of a reply part, any JSON type.
base::JsonObject gemini_part_details(const base::Json& part);

// Copies "thought" and the signature ("thoughtSignature", else "thought_signature") from stored
// details onto an outgoing part.
void append_gemini_part_details(base::Json& part, const base::JsonObject& details);

// "id" only when the text is non-empty.
void insert_nonempty_value(base::Json& map, const std::string& text);

// {"codeExecution"|"googleSearch"|<type>: config}.
base::Json gemini_native_tool(const model::NativeToolDefinition& tool);

// A functionCall part: stored details, else the pending signature, else the placeholder on the
// turn's first call.
base::Json gemini_function_call_part(const model::ToolCallPart& call, const model::ProviderPartInfo* provider,
                                     std::optional<std::string>& pending_signature, bool& first_call);

// {"functionDeclarations": [...]} of the function tools, when there are any.
void append_gemini_tools(base::Json& tools_out, const std::vector<model::ToolDefinition>& tools);

}  // namespace gemini

namespace content {

std::vector<base::Json> gemini_parts_from_content(const std::vector<model::ContentPart>& parts);

}  // namespace content

}  // namespace quorvantis::providers
