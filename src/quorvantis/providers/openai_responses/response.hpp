#pragma once
// A whole OpenAI Responses reply read into a `ModelResponse`. Every part keeps the provider's item
// id so the replay can send it back. Nothing fails: missing or mistyped keys read as absent.

#include <expected>
#include <string>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/model_error.hpp"

namespace quorvantis::providers::openai_responses {

std::expected<model::ModelResponse, model::ModelError> parse_response(const base::Json& body);

// Provider "openai", the item's non-empty "id", no details.
model::ProviderPartInfo provider_part_from_item(const base::Json& item);

// The summary texts of a reasoning item, joined with line feeds.
std::string reasoning_summary_text(const base::Json& item);

// The "text" strings of the elements of an array member.
std::vector<std::string> element_texts(const base::Json& item, std::string_view key);

// The item kept whole as a `provider_opaque` part.
void push_native_tool_call(const base::Json& item, std::vector<model::ModelResponsePart>& parts);

}  // namespace quorvantis::providers::openai_responses
