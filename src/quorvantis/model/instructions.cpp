#include "quorvantis/model/instructions.hpp"

#include <algorithm>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::model {

namespace {

constexpr std::string_view kSegmentSeparator = "\n\n";

bool is_dynamic_instruction(const InstructionPart& part) {
  return base::json_flag(part.metadata, kInstructionDynamicKey);
}

// Tool returns, retry prompts and media that belongs to tool returns lead a request; new
// instructions go after them.
bool leads_request(const ModelRequestPart& part) {
  if (std::holds_alternative<ToolReturnPart>(part) || std::holds_alternative<RetryPromptPart>(part)) {
    return true;
  }
  if (auto* user = std::get_if<UserPromptPart>(&part)) {
    return instructions::context_origin_metadata(user->metadata) == kContextToolReturnMedia;
  }
  return false;
}

bool continues_turn(const ModelRequestPart& part) {
  if (std::holds_alternative<ToolReturnPart>(part) || std::holds_alternative<RetryPromptPart>(part)) {
    return true;
  }
  if (auto* user = std::get_if<UserPromptPart>(&part)) {
    auto origin = instructions::context_origin_metadata(user->metadata);
    return origin == kContextToolReturnMedia || origin == kContextRuntime || origin == kContextEnvironment ||
           origin == kContextHandoff;
  }
  return false;
}

bool carries_instructions(const ModelRequest& request) {
  if (request.instructions && !instructions::is_blank(*request.instructions)) return true;
  return std::ranges::any_of(request.parts,
                             [](const auto& part) { return std::holds_alternative<InstructionPart>(part); });
}

std::optional<std::size_t> latest_request_index(std::span<const ModelMessage> messages) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (std::get_if<ModelRequest>(&messages[i])) return i;
  }
  return std::nullopt;
}

// The instructions (sorted) that the latest request does not hold yet.
std::vector<PreparedInstruction> missing_instructions(const ModelRequest& request,
                                                      const std::vector<PreparedInstruction>& sorted) {
  std::vector<PreparedInstruction> missing;
  for (const auto& instruction : sorted) {
    if (!prepare::request_contains_instruction(request, instruction.text)) missing.push_back(instruction);
  }
  return missing;
}

}  // namespace

ModelRequestPart PreparedInstruction::to_request_part() const {
  base::JsonObject part_metadata = metadata;
  part_metadata.insert_or_assign(std::string(kInstructionDynamicKey), dynamic);
  return InstructionPart{.text = text, .metadata = std::move(part_metadata)};
}

std::vector<PreparedInstruction> PreparedInstruction::sorted(const std::vector<PreparedInstruction>& instructions) {
  std::vector<PreparedInstruction> result = instructions;
  std::ranges::stable_partition(result, [](const PreparedInstruction& i) { return !i.dynamic; });
  return result;
}

namespace instructions {

// Unicode White_Space, so a non-breaking or ideographic space counts as blank too.
bool is_blank(std::string_view text) { return base::trim_white_space(text).empty(); }

std::optional<std::string_view> context_origin_metadata(const base::JsonObject& metadata) {
  auto it = metadata.find(kContextOriginKey);
  if (it == metadata.end() || !it->second.is_string()) return std::nullopt;
  return std::string_view(it->second.get_ref<const std::string&>());
}

std::optional<std::size_t> current_instruction_request_index(const std::vector<ModelMessage>& messages) {
  auto latest = latest_request_index(messages);
  if (!latest) return std::nullopt;
  const ModelRequest& request = std::get<ModelRequest>(messages[*latest]);
  if (carries_instructions(request)) return latest;
  if (!std::ranges::all_of(request.parts, continues_turn)) return std::nullopt;
  for (std::size_t i = *latest; i-- > 0;) {
    if (auto* earlier = std::get_if<ModelRequest>(&messages[i]); earlier && carries_instructions(*earlier)) return i;
  }
  return std::nullopt;
}

}  // namespace instructions

namespace prepare {

bool request_contains_instruction(const ModelRequest& request, std::string_view text) {
  if (request.instructions) {
    std::string_view all = *request.instructions;
    if (all == text) return true;
    std::size_t start = 0;
    while (true) {
      std::size_t end = all.find(kSegmentSeparator, start);
      if (all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == text) {
        return true;
      }
      if (end == std::string_view::npos) break;
      start = end + kSegmentSeparator.size();
    }
  }
  return std::ranges::any_of(request.parts, [&](const ModelRequestPart& part) {
    if (auto* system = std::get_if<SystemPromptPart>(&part)) return system->text == text;
    if (auto* instruction = std::get_if<InstructionPart>(&part)) return instruction->text == text;
    return false;
  });
}

bool attachment_needed(std::span<const ModelMessage> messages,
                       const std::vector<PreparedInstruction>& instructions) {
  if (instructions.empty()) return false;
  auto latest = latest_request_index(messages);
  if (!latest) return true;
  const ModelRequest& request = std::get<ModelRequest>(messages[*latest]);
  return std::ranges::any_of(instructions, [&](const PreparedInstruction& instruction) {
    return !request_contains_instruction(request, instruction.text);
  });
}

bool attach_prepared_instructions_in_place(std::vector<ModelMessage>& messages,
                                           const std::vector<PreparedInstruction>& instructions) {
  if (instructions.empty()) return false;
  std::vector<PreparedInstruction> sorted = PreparedInstruction::sorted(instructions);

  auto latest = latest_request_index(messages);
  if (!latest) {
    ModelRequest request;
    request.parts.reserve(sorted.size());
    for (const auto& instruction : sorted) request.parts.push_back(instruction.to_request_part());
    messages.emplace_back(std::move(request));
    return true;
  }

  ModelRequest& request = std::get<ModelRequest>(messages[*latest]);
  std::vector<PreparedInstruction> missing = missing_instructions(request, sorted);
  if (missing.empty()) return false;

  auto& parts = request.parts.mutate();
  auto at = parts.begin();
  while (at != parts.end() && leads_request(*at)) ++at;
  while (at != parts.end()) {
    if (std::holds_alternative<SystemPromptPart>(*at)) {
      ++at;
    } else if (auto* instruction = std::get_if<InstructionPart>(&*at); instruction && !is_dynamic_instruction(*instruction)) {
      ++at;
    } else {
      break;
    }
  }
  std::vector<ModelRequestPart> inserted;
  inserted.reserve(missing.size());
  for (const auto& instruction : missing) inserted.push_back(instruction.to_request_part());
  parts.insert(at, std::make_move_iterator(inserted.begin()), std::make_move_iterator(inserted.end()));
  return true;
}

std::vector<ModelMessage> attach_prepared_instructions(std::vector<ModelMessage> messages,
                                                       const std::vector<PreparedInstruction>& instructions) {
  attach_prepared_instructions_in_place(messages, instructions);
  return messages;
}

}  // namespace prepare

}  // namespace quorvantis::model

QUORVANTIS_DEFINE_RECORD(quorvantis::model::PreparedInstruction);
