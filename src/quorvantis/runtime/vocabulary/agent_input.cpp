#include "quorvantis/runtime/vocabulary/agent_input.hpp"

#include "quorvantis/base/utf8.hpp"

namespace quorvantis::runtime {

AgentInput AgentInput::text(std::string text) {
  AgentInput input;
  input.parts.emplace_back(model::TextContent{std::move(text)});
  return input;
}

std::string AgentInput::text_projection() const {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    const auto* text = std::get_if<model::TextContent>(&part);
    if (!text) continue;
    if (!first) out.push_back('\n');
    out += text->text;
    first = false;
  }
  return out;
}

std::optional<std::string> user_prompt_text(std::span<const model::ContentPart> parts) {
  std::optional<std::string> out;
  for (const auto& part : parts) {
    const auto* text = std::get_if<model::TextContent>(&part);
    if (!text) continue;
    auto trimmed = base::trim_white_space(text->text);
    if (trimmed.empty()) continue;
    if (out) {
      out->append("\n\n");
      out->append(trimmed);
    } else {
      out.emplace(trimmed);
    }
  }
  return out;
}

}  // namespace quorvantis::runtime
