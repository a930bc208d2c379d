#pragma once
// The OpenAI Chat Completions format: the request body of one turn and the whole reply (the
// format has no stream parser here).

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/model_error.hpp"
#include "quorvantis/model/settings.hpp"
#include "quorvantis/model/tool_definition.hpp"
#include "quorvantis/providers/deferred_member.hpp"

namespace quorvantis::providers {

class OpenAiChatAdapter {
 public:
  // System messages first, then one message per request part and one assistant message per
  // response; the common settings (seed included), the Chat block, tool choice and tools.
  static std::expected<base::Json, model::ModelError> build_request_with_options(
      std::string_view model_name, const std::vector<model::ModelMessage>& messages,
      const std::optional<model::ModelSettings>& settings, const std::vector<model::ToolDefinition>& tools,
      std::uint8_t token_field);
  // The same body without "messages", which goes to `deferred`: its tool messages' contents are
  // kept as the tool returns' contents, whose texts are written into the body's text when it is sent.
  static std::expected<base::Json, model::ModelError> build_request_parts_with_options(
      std::string_view model_name, const std::vector<model::ModelMessage>& messages,
      const std::optional<model::ModelSettings>& settings, const std::vector<model::ToolDefinition>& tools,
      std::uint8_t token_field, std::vector<DeferredMember>& deferred);

  // The first choice only; fails without "choices[0]" or its "message".
  static std::expected<model::ModelResponse, model::ModelError> parse_response(const base::Json& body);

 private:
  static std::expected<base::Json, model::ModelError> build_body(
      std::string_view model_name, const std::vector<model::ModelMessage>& messages,
      const std::optional<model::ModelSettings>& settings, const std::vector<model::ToolDefinition>& tools,
      std::uint8_t token_field, std::vector<DeferredMember>* deferred);
};

}  // namespace quorvantis::providers
