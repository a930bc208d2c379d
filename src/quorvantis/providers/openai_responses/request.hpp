#pragma once
// The body of an OpenAI Responses call that creates a response. A pure function of the prepared
// request; the protocol model client (model_client) adds "stream" when it builds the streamed
// request, the output format and the prompt-cache metadata.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/model_error.hpp"
#include "quorvantis/model/settings.hpp"
#include "quorvantis/model/tool_definition.hpp"
#include "quorvantis/providers/deferred_member.hpp"

namespace quorvantis::providers::openai_responses {

// `token_field` picks the key of `max_tokens` (see settings::apply_common_settings_with_options).
std::expected<base::Json, model::ModelError> build_request_with_options(
    std::string_view model_name, const std::vector<model::ModelMessage>& messages,
    const std::optional<model::ModelSettings>& settings, const std::vector<model::ToolDefinition>& tools,
    const std::vector<model::NativeToolDefinition>& native_tools, std::uint8_t token_field);

// The same body without "input", which goes to `deferred`: its tool outputs are kept as their
// contents, whose texts are written into the body's text when it is sent.
std::expected<base::Json, model::ModelError> build_request_parts_with_options(
    std::string_view model_name, const std::vector<model::ModelMessage>& messages,
    const std::optional<model::ModelSettings>& settings, const std::vector<model::ToolDefinition>& tools,
    const std::vector<model::NativeToolDefinition>& native_tools, std::uint8_t token_field,
    std::vector<DeferredMember>& deferred);

// The same body as compact JSON text, its input items written as they are built rather than held
// as values: the text `build_request_with_options` gives once written.
std::expected<std::string, model::ModelError> build_request_text_with_options(
    std::string_view model_name, const std::vector<model::ModelMessage>& messages,
    const std::optional<model::ModelSettings>& settings, const std::vector<model::ToolDefinition>& tools,
    const std::vector<model::NativeToolDefinition>& native_tools, std::uint8_t token_field);

// The non-blank system texts of the history, each once, in order, untrimmed.
std::vector<std::string> collect_openai_instructions(const std::vector<model::ModelMessage>& messages);

// Adds the string to the body's "include" array unless it is there; a non-array is left alone.
void ensure_include(base::Json& body, std::string_view value);

}  // namespace quorvantis::providers::openai_responses
