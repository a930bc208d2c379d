#include "quorvantis/runtime/request/request_parts.hpp"

#include <gtest/gtest.h>

namespace quorvantis::runtime {
namespace {

model::ModelRequestPart system_part() { return model::SystemPromptPart{"sys"}; }
model::ModelRequestPart instruction_part(bool dynamic) {
  model::InstructionPart part{"i"};
  if (dynamic) part.metadata["quorvantis_instruction_dynamic"] = true;
  return part;
}
model::ModelRequestPart user_part(bool media) {
  model::UserPromptPart part;
  if (media) part.metadata["quorvantis_context_origin"] = "tool_return_media";
  return part;
}
model::ModelRequestPart tool_return_part() { return model::ToolReturnPart{}; }
model::ModelRequestPart retry_part() { return model::RetryPromptPart{}; }

TEST(RequestParts, InstructionIndexes) {
  model::InstructionPart not_quite_dynamic{"i"};
  not_quite_dynamic.metadata["quorvantis_instruction_dynamic"] = "true";
  struct Case {
    std::vector<model::ModelRequestPart> parts;
    std::size_t end;
    std::size_t insert;
  };
  const std::vector<Case> cases = {
      {{tool_return_part(), system_part(), instruction_part(false), instruction_part(true), user_part(false)}, 4, 3},
      {{user_part(false), system_part()}, 0, 0},
      {{system_part(), instruction_part(false), instruction_part(true)}, 3, 2},
      {{tool_return_part(), retry_part(), user_part(true), instruction_part(true), system_part()}, 5, 3},
      {{system_part(), not_quite_dynamic, instruction_part(true), instruction_part(false)}, 4, 2},
      {{}, 0, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(request_instruction_end_index(cases[i].parts), cases[i].end) << i;
    EXPECT_EQ(request_instruction_insert_index(cases[i].parts), cases[i].insert) << i;
  }
}

model::ModelMessage response_of(std::vector<std::string> texts) {
  model::ModelResponse response;
  for (auto& text : texts) response.parts.emplace_back(model::TextPart{std::move(text)});
  return response;
}

TEST(RequestParts, PreviousAssistantResponse) {
  model::ModelResponse tool_only;
  tool_only.parts.emplace_back(model::ToolCallPart{"c", "t", {}});
  const std::vector<model::ModelMessage> history = {
      model::ModelRequest{}, response_of({"  first  ", " ", "second\n"}), model::ModelRequest{}, tool_only,
      model::ModelRequest{}};
  EXPECT_EQ(previous_assistant_response_reference(history), "first\n\nsecond");
  EXPECT_EQ(previous_assistant_response_reference(std::vector<model::ModelMessage>{model::ModelRequest{}, tool_only}),
            std::nullopt);

  const std::string exact(32000, 'x');
  EXPECT_EQ(previous_assistant_response_reference(std::vector{response_of({exact})}), exact);

  // 32001 characters, two bytes each: head and tail cut by characters.
  std::string long_text;
  for (int i = 0; i < 32001; ++i) long_text += (i < 24000 ? "\xC3\xA9" : (i < 26001 ? "-" : "\xC3\xA8"));
  const auto reference = previous_assistant_response_reference(std::vector{response_of({long_text})});
  ASSERT_TRUE(reference);
  std::string expected;
  for (int i = 0; i < 24000; ++i) expected += "\xC3\xA9";
  expected += "\n[... 2001 chars truncated from previous assistant response ...]\n";
  for (int i = 0; i < 6000; ++i) expected += "\xC3\xA8";
  EXPECT_EQ(*reference, expected);
}

}  // namespace
}  // namespace quorvantis::runtime
