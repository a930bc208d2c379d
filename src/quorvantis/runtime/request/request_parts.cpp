#include "quorvantis/runtime/request/request_parts.hpp"

#include <fmt/format.h>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/model/instructions.hpp"

namespace quorvantis::runtime {

namespace {

bool continues_tool_turn(const model::ModelRequestPart& part) {
  if (std::holds_alternative<model::ToolReturnPart>(part) || std::holds_alternative<model::RetryPromptPart>(part)) {
    return true;
  }
  const auto* prompt = std::get_if<model::UserPromptPart>(&part);
  return prompt && model::instructions::context_origin_metadata(prompt->metadata) == model::kContextToolReturnMedia;
}

std::size_t leading_run_end(std::span<const model::ModelRequestPart> parts) {
  std::size_t i = 0;
  while (i < parts.size() && continues_tool_turn(parts[i])) ++i;
  return i;
}

bool is_dynamic_instruction(const model::ModelRequestPart& part) {
  const auto* instruction = std::get_if<model::InstructionPart>(&part);
  if (!instruction) return false;
  return base::json_flag(instruction->metadata, model::kInstructionDynamicKey);
}

bool is_instruction_block_part(const model::ModelRequestPart& part) {
  return std::holds_alternative<model::SystemPromptPart>(part) || std::holds_alternative<model::InstructionPart>(part);
}

std::optional<std::string> response_text(const model::ModelResponse& response) {
  std::optional<std::string> joined;
  for (const auto& part : response.parts) {
    std::string_view text;
    if (const auto* plain = std::get_if<model::TextPart>(&part)) {
      text = plain->text;
    } else if (const auto* provider = std::get_if<model::ProviderTextPart>(&part)) {
      text = provider->text;
    } else {
      continue;
    }
    text = base::trim_white_space(text);
    if (text.empty()) continue;
    if (joined) {
      joined->append("\n\n");
      joined->append(text);
    } else {
      joined.emplace(text);
    }
  }
  return joined;
}

}  // namespace

std::size_t request_instruction_end_index(std::span<const model::ModelRequestPart> parts) {
  auto i = leading_run_end(parts);
  while (i < parts.size() && is_instruction_block_part(parts[i])) ++i;
  return i;
}

std::size_t request_instruction_insert_index(std::span<const model::ModelRequestPart> parts) {
  auto i = leading_run_end(parts);
  while (i < parts.size() && is_instruction_block_part(parts[i]) && !is_dynamic_instruction(parts[i])) ++i;
  return i;
}

std::optional<std::string> previous_assistant_response_reference(std::span<const model::ModelMessage> messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto* response = std::get_if<model::ModelResponse>(&*it);
    if (!response) continue;
    auto text = response_text(*response);
    if (!text) continue;
    const auto chars = base::utf8_scalar_count(*text);
    if (chars <= kPreviousResponseMaxChars) return text;
    const auto head = base::utf8_prefix_scalars(*text, kPreviousResponseHeadChars);
    const auto tail_start = base::utf8_prefix_scalars(*text, chars - kPreviousResponseTailChars).size();
    return fmt::format("{}\n[... {} chars truncated from previous assistant response ...]\n{}", head,
                       chars - kPreviousResponseHeadChars - kPreviousResponseTailChars,
                       std::string_view(*text).substr(tail_start));
  }
  return std::nullopt;
}

}  // namespace quorvantis::runtime
