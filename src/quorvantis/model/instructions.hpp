#pragma once
// Instruction blocks of a request and how they are attached to the conversation.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::model {

// Metadata keys that mark instruction and context parts.
inline constexpr std::string_view kInstructionDynamicKey = "quorvantis_instruction_dynamic";
inline constexpr std::string_view kInstructionOriginKey = "quorvantis_instruction_origin";
inline constexpr std::string_view kContextOriginKey = "quorvantis_context_origin";

// Values of the instruction origin marker.
inline constexpr std::string_view kOriginPromptedOutput = "prompted_output";
inline constexpr std::string_view kOriginNativeOutputSchema = "native_output_schema";
inline constexpr std::string_view kOriginRequestInstructions = "request_instructions";
inline constexpr std::string_view kOriginLiftedSystem = "lifted_system";

// Values of the context origin marker that continue a turn rather than start one.
inline constexpr std::string_view kContextToolReturnMedia = "tool_return_media";
inline constexpr std::string_view kContextRuntime = "runtime_context";
inline constexpr std::string_view kContextEnvironment = "environment_context";
inline constexpr std::string_view kContextHandoff = "handoff";

// One instruction block: static ones are fixed for a run, dynamic ones recomputed per request.
struct PreparedInstruction {
  std::string text{};
  bool dynamic = false;
  base::JsonObject metadata{};

  bool operator==(const PreparedInstruction&) const = default;

  // An instruction request part carrying the dynamic flag in its metadata.
  ModelRequestPart to_request_part() const;

  // Static instructions first, each group in the given order.
  static std::vector<PreparedInstruction> sorted(const std::vector<PreparedInstruction>& instructions);

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("text", &PreparedInstruction::text),
                           field("dynamic", &PreparedInstruction::dynamic).defaulted().skip_if_default(),
                           field("metadata", &PreparedInstruction::metadata).defaulted().skip_if_empty());
  }
};

namespace instructions {

// Empty or only white space.
bool is_blank(std::string_view text);

// The text under the context origin key, when it is a string.
std::optional<std::string_view> context_origin_metadata(const base::JsonObject& metadata);

// Index of the request that currently carries the instructions, if any.
std::optional<std::size_t> current_instruction_request_index(const std::vector<ModelMessage>& messages);

}  // namespace instructions

namespace prepare {

// Whether the request already holds this instruction text, as a part or inside its instructions text.
bool request_contains_instruction(const ModelRequest& request, std::string_view text);

// Attaches the instructions to the latest request (or a new one); idempotent.
std::vector<ModelMessage> attach_prepared_instructions(std::vector<ModelMessage> messages,
                                                       const std::vector<PreparedInstruction>& instructions);

// In-place form: returns whether the conversation changed.
bool attach_prepared_instructions_in_place(std::vector<ModelMessage>& messages,
                                           const std::vector<PreparedInstruction>& instructions);

// Whether attaching would change the conversation (nothing is modified).
bool attachment_needed(std::span<const ModelMessage> messages,
                       const std::vector<PreparedInstruction>& instructions);

}  // namespace prepare

}  // namespace quorvantis::model

QUORVANTIS_DECLARE_RECORD(quorvantis::model::PreparedInstruction);
