#include "quorvantis/providers/system.hpp"

#include <variant>

#include "quorvantis/model/instructions.hpp"

namespace quorvantis::providers::system {

namespace {

bool metadata_string_is(const base::JsonObject& metadata, std::string_view key, std::string_view value) {
  const auto it = metadata.find(key);
  return it != metadata.end() && it->second.is_string() && it->second.get_ref<const std::string&>() == value;
}

}  // namespace

SystemSplit collect_system_parts_and_non_system(const std::vector<model::ModelMessage>& messages) {
  SystemSplit split;
  const auto current = model::instructions::current_instruction_request_index(messages);
  for (std::size_t k = 0; k < messages.size(); ++k) {
    const auto* request = std::get_if<model::ModelRequest>(&messages[k]);
    if (request == nullptr) {
      split.conversation.push_back(&messages[k]);
      continue;
    }
    const bool takes_instructions =
        current == k || metadata_string_is(request->metadata, model::kInstructionOriginKey, model::kOriginLiftedSystem);
    if (takes_instructions && request->instructions && !model::instructions::is_blank(*request->instructions)) {
      split.system.push_back({*request->instructions, false});
    }
    bool has_conversation = false;
    for (const auto& part : request->parts) {
      if (const auto* prompt = std::get_if<model::SystemPromptPart>(&part)) {
        split.system.push_back({prompt->text, false});
      } else if (const auto* instruction = std::get_if<model::InstructionPart>(&part)) {
        if (takes_instructions) {
          split.system.push_back(
              {instruction->text, base::json_flag(instruction->metadata, model::kInstructionDynamicKey)});
        }
      } else {
        has_conversation = true;
      }
    }
    if (has_conversation) split.conversation.push_back(&messages[k]);
  }
  return split;
}

SystemTextSplit collect_system_and_non_system(const std::vector<model::ModelMessage>& messages) {
  auto split = collect_system_parts_and_non_system(messages);
  SystemTextSplit texts;
  texts.system.reserve(split.system.size());
  for (auto& part : split.system) texts.system.push_back(std::move(part.text));
  texts.conversation = std::move(split.conversation);
  return texts;
}

}  // namespace quorvantis::providers::system
