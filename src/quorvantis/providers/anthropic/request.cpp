#include "quorvantis/providers/anthropic/request.hpp"

#include <variant>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/providers/anthropic/content.hpp"
#include "quorvantis/providers/content.hpp"
#include "quorvantis/providers/anthropic/settings.hpp"

namespace quorvantis::providers::anthropic {

namespace {

using model::ModelError;

constexpr std::uint32_t kDefaultMaxTokens = 1024;

base::Json text_block(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

void push_foreign_thinking(const std::string& text, base::Json& blocks) {
  if (!text.empty()) blocks.push_back(text_block(providers::content::think_tagged(text)));
}

std::expected<base::Json, ModelError> request_blocks(const model::ModelRequest& request) {
  auto blocks = base::Json::array();
  for (const auto& part : request.parts) {
    if (const auto* prompt = std::get_if<model::UserPromptPart>(&part)) {
      auto content = content::anthropic_content_from_content(prompt->content);
      if (!content) return base::forward_error(std::move(content));
      for (auto& block : *content) blocks.push_back(std::move(block));
    } else if (const auto* result = std::get_if<model::ToolReturnPart>(&part)) {
      blocks.push_back(content::anthropic_tool_result(*result));
    } else if (const auto* retry = std::get_if<model::RetryPromptPart>(&part)) {
      blocks.push_back(text_block(retry->text));
    }
  }
  return blocks;
}

base::Json response_blocks(const model::ModelResponse& response) {
  auto blocks = base::Json::array();
  for (const auto& part : response.parts) {
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, model::TextPart> || std::is_same_v<P, model::ProviderTextPart>) {
            blocks.push_back(text_block(p.text));
          } else if constexpr (std::is_same_v<P, model::ThinkingPart>) {
            push_foreign_thinking(p.text, blocks);
          } else if constexpr (std::is_same_v<P, model::ProviderThinkingPart>) {
            if (p.provider.provider_name == "anthropic") {
              base::Json block = {{"type", "thinking"}, {"thinking", p.text}};
              if (p.signature) block["signature"] = *p.signature;
              blocks.push_back(std::move(block));
            } else {
              push_foreign_thinking(p.text, blocks);
            }
          } else if constexpr (std::is_same_v<P, model::ToolCallPart> || std::is_same_v<P, model::ProviderToolCallPart>) {
            const model::ToolCallPart& call = *model::tool_call_of(part);
            blocks.push_back(
                {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.arguments.replay_value()}});
          } else if constexpr (std::is_same_v<P, model::ProviderOpaquePart>) {
            const auto type = p.payload.is_object() ? p.payload.find("type") : p.payload.end();
            if (p.provider.provider_name == "anthropic" && p.item_type == "redacted_thinking" && type != p.payload.end() &&
                *type == "redacted_thinking") {
              blocks.push_back(p.payload);
            }
          }
        },
        part);
  }
  return blocks;
}

base::Json system_value(const std::vector<SystemInstructionPart>& parts,
                        const std::optional<model::ModelSettings>& settings) {
  const auto ttl = settings::anthropic_cache_option_ttl(settings, settings::kOptionCacheInstructions);
  if (!ttl) {
    std::string joined;
    for (const auto& part : parts) {
      if (&part != &parts.front()) joined += "\n\n";
      joined += part.text;
    }
    return joined;
  }
  auto blocks = base::Json::array();
  std::optional<std::size_t> first_dynamic;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    blocks.push_back(anthropic_system_value(parts[i]));
    if (parts[i].dynamic && !first_dynamic) first_dynamic = i;
  }
  // The cached prefix ends before the first dynamic part; none is cached when that is the first.
  const std::size_t end = first_dynamic.value_or(parts.size());
  if (end > 0) blocks[end - 1]["cache_control"] = settings::anthropic_cache_control(*ttl);
  return blocks;
}

}  // namespace

base::Json anthropic_system_value(const SystemInstructionPart& part) { return text_block(part.text); }

std::expected<base::Json, ModelError> build_request(std::string_view model_name,
                                                    const std::vector<model::ModelMessage>& messages,
                                                    const std::optional<model::ModelSettings>& settings,
                                                    const std::vector<model::ToolDefinition>& tools) {
  const auto split = system::collect_system_parts_and_non_system(messages);
  auto entries = base::Json::array();
  for (const auto* message : split.conversation) {
    if (const auto* request = std::get_if<model::ModelRequest>(message)) {
      auto blocks = request_blocks(*request);
      if (!blocks) return base::forward_error(std::move(blocks));
      if (!blocks->empty()) entries.push_back({{"role", "user"}, {"content", std::move(*blocks)}});
    } else {
      auto blocks = response_blocks(std::get<model::ModelResponse>(*message));
      if (!blocks.empty()) entries.push_back({{"role", "assistant"}, {"content", std::move(blocks)}});
    }
  }

  base::Json body = base::Json::object();
  body["model"] = std::string(model_name);
  body["messages"] = std::move(entries);
  body["max_tokens"] = settings && settings->max_tokens ? *settings->max_tokens : kDefaultMaxTokens;
  if (!split.system.empty()) body["system"] = system_value(split.system, settings);
  if (auto error = settings::apply_anthropic_settings(body, settings)) return std::unexpected(std::move(*error));
  settings::append_anthropic_tools(body, tools, settings);
  if (auto error = settings::apply_anthropic_message_cache(body, settings)) return std::unexpected(std::move(*error));
  if (auto error = settings::limit_anthropic_cache_points(body)) return std::unexpected(std::move(*error));
  if (auto error = settings::validate_anthropic_cache_points(body)) return std::unexpected(std::move(*error));
  return body;
}

}  // namespace quorvantis::providers::anthropic
