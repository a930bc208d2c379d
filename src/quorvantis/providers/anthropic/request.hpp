#pragma once
// The body of an Anthropic Messages call. A pure function of the prepared request; headers,
// streaming and the structured-output members belong to the client.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/model_error.hpp"
#include "quorvantis/model/settings.hpp"
#include "quorvantis/model/tool_definition.hpp"
#include "quorvantis/providers/system.hpp"

namespace quorvantis::providers::anthropic {

std::expected<base::Json, model::ModelError> build_request(std::string_view model_name,
                                                           const std::vector<model::ModelMessage>& messages,
                                                           const std::optional<model::ModelSettings>& settings,
                                                           const std::vector<model::ToolDefinition>& tools);

// {"type": "text", "text": the part's text}.
base::Json anthropic_system_value(const SystemInstructionPart& part);

}  // namespace quorvantis::providers::anthropic
