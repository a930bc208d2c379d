#include "quorvantis/model/instructions.hpp"

#include <gtest/gtest.h>

#include "quorvantis/model/messages_testing.hpp"

namespace quorvantis::model {
namespace {

using test_support::parse_messages;
using test_support::write_messages;

PreparedInstruction instruction(std::string text, bool dynamic = false) {
  PreparedInstruction result;
  result.text = std::move(text);
  result.dynamic = dynamic;
  return result;
}

TEST(PreparedInstructionTest, RequestPartCarriesTheDynamicFlagOverAnyEarlierValue) {
  PreparedInstruction dynamic = instruction("now", true);
  dynamic.metadata = {{"quorvantis_instruction_dynamic", false}, {"origin", "x"}};
  EXPECT_EQ(base::to_json_text(dynamic.to_request_part()),
            R"({"kind":"instruction","text":"now","metadata":{"origin":"x","quorvantis_instruction_dynamic":true}})");
  EXPECT_EQ(base::to_json_text(instruction("fixed").to_request_part()),
            R"({"kind":"instruction","text":"fixed","metadata":{"quorvantis_instruction_dynamic":false}})");
}

TEST(PreparedInstructionTest, SortedPutsStaticFirstKeepingOrderWithinEachGroup) {
  auto sorted = PreparedInstruction::sorted(
      {instruction("d1", true), instruction("s1"), instruction("d2", true), instruction("s2")});
  std::vector<std::string> texts;
  for (const auto& i : sorted) texts.push_back(i.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"s1", "s2", "d1", "d2"}));
}

TEST(PreparedInstructionTest, JsonLeavesOutFalseDynamicAndEmptyMetadata) {
  EXPECT_EQ(base::to_json_text(instruction("a")), R"({"text":"a"})");
  EXPECT_EQ(base::to_json_text(instruction("a", true)), R"({"text":"a","dynamic":true})");
  auto read = base::from_json_text<PreparedInstruction>(R"({"text":"a","metadata":null})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, instruction("a"));
}

TEST(InstructionsTest, ContextOriginIsReadOnlyFromAString) {
  EXPECT_EQ(instructions::context_origin_metadata({{"quorvantis_context_origin", "handoff"}}), "handoff");
  EXPECT_EQ(instructions::context_origin_metadata({{"quorvantis_context_origin", 1}}), std::nullopt);
  EXPECT_EQ(instructions::context_origin_metadata(base::Json::object()), std::nullopt);
}

TEST(InstructionsTest, BlankIsUnicodeWhiteSpace) {
  EXPECT_TRUE(instructions::is_blank(""));
  EXPECT_TRUE(instructions::is_blank(" \t\r\n"));
  EXPECT_TRUE(instructions::is_blank("\u00a0\u3000"));
  EXPECT_FALSE(instructions::is_blank(" x "));
}

TEST(InstructionsTest, RequestContainsInstructionBySegmentOrPart) {
  ModelRequest request;
  request.instructions = "First rule.\n\nSecond rule.\n\n\nThird";
  request.parts.push_back(SystemPromptPart{.text = "System text", .metadata = base::Json::object()});
  request.parts.push_back(InstructionPart{.text = "Part text", .metadata = base::Json::object()});
  for (std::string_view text : {"First rule.", "Second rule.", "\nThird", "System text", "Part text"}) {
    EXPECT_TRUE(prepare::request_contains_instruction(request, text)) << text;
  }
  for (std::string_view text : {"Third", "first rule.", "Second rule.\n\n", "System"}) {
    EXPECT_FALSE(prepare::request_contains_instruction(request, text)) << text;
  }
}

struct CurrentIndexCase {
  std::string name;
  std::string messages;
  std::optional<std::size_t> expected;
};

TEST(InstructionsTest, CurrentInstructionRequestIndex) {
  const std::string tool_return = R"({"kind":"tool_return","tool_call_id":"c","name":"t","content":"ok"})";
  const std::vector<CurrentIndexCase> cases = {
      {"no request", R"([{"kind":"response","parts":[]}])", std::nullopt},
      {"latest has instructions text",
       R"([{"kind":"request","parts":[],"instructions":"be brief"},{"kind":"response","parts":[]}])", 0},
      {"blank instructions text is absent",
       R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[]}],"instructions":" \n"}])", std::nullopt},
      {"latest has an instruction part", R"([{"kind":"request","parts":[{"kind":"instruction","text":"x"}]}])", 0},
      {"tool returns continue the earlier request",
       R"([{"kind":"request","parts":[],"instructions":"be brief"},{"kind":"response","parts":[]},)"
       R"({"kind":"request","parts":[)" + tool_return + R"(]}])",
       0},
      {"context parts continue the turn",
       R"([{"kind":"request","parts":[{"kind":"instruction","text":"x"}]},)"
       R"({"kind":"request","parts":[{"kind":"user_prompt","content":[],"metadata":{"quorvantis_context_origin":"runtime_context"}},)"
       R"({"kind":"retry_prompt","text":"again"}]}])",
       0},
      {"continuation without any earlier instructions",
       R"([{"kind":"request","parts":[]},{"kind":"request","parts":[)" + tool_return + R"(]}])", std::nullopt},
      {"a user turn starts afresh",
       R"([{"kind":"request","parts":[],"instructions":"be brief"},)"
       R"({"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instructions::current_instruction_request_index(parse_messages(c.messages)), c.expected)
        << c.name;
  }
}

TEST(AttachInstructionsTest, WithoutAnyRequestAppendsOneStaticFirst) {
  auto messages = prepare::attach_prepared_instructions(
      parse_messages(R"([{"kind":"response","parts":[]}])"), {instruction("later", true), instruction("rule")});
  EXPECT_EQ(write_messages(messages),
            R"([{"kind":"response","parts":[],"usage":{"requests":0,"input_tokens":0,"cache_write_tokens":0,)"
            R"("cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0}},)"
            R"({"kind":"request","parts":[{"kind":"instruction","text":"rule","metadata":{"quorvantis_instruction_dynamic":false}},)"
            R"({"kind":"instruction","text":"later","metadata":{"quorvantis_instruction_dynamic":true}}]}])");
}

TEST(AttachInstructionsTest, NewPartsGoBetweenStaticAndDynamicInstructions) {
  auto messages = parse_messages(
      R"([{"kind":"request","parts":[)"
      R"({"kind":"tool_return","tool_call_id":"c","name":"t","content":"ok"},)"
      R"({"kind":"system_prompt","text":"sys"},)"
      R"({"kind":"instruction","text":"old static","metadata":{"quorvantis_instruction_dynamic":false}},)"
      R"({"kind":"instruction","text":"old dynamic","metadata":{"quorvantis_instruction_dynamic":true}},)"
      R"({"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])");
  auto attached = prepare::attach_prepared_instructions(messages, {instruction("new dynamic", true), instruction("new")});
  EXPECT_EQ(write_messages(attached),
            R"([{"kind":"request","parts":[)"
            R"({"kind":"tool_return","tool_call_id":"c","name":"t","content":"ok","is_error":false},)"
            R"({"kind":"system_prompt","text":"sys"},)"
            R"({"kind":"instruction","text":"old static","metadata":{"quorvantis_instruction_dynamic":false}},)"
            R"({"kind":"instruction","text":"new","metadata":{"quorvantis_instruction_dynamic":false}},)"
            R"({"kind":"instruction","text":"new dynamic","metadata":{"quorvantis_instruction_dynamic":true}},)"
            R"({"kind":"instruction","text":"old dynamic","metadata":{"quorvantis_instruction_dynamic":true}},)"
            R"({"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])");
}

TEST(AttachInstructionsTest, ToolReturnMediaLeadsTheRequest) {
  auto messages = parse_messages(
      R"([{"kind":"request","parts":[)"
      R"({"kind":"user_prompt","content":[],"metadata":{"quorvantis_context_origin":"tool_return_media"}},)"
      R"({"kind":"user_prompt","content":[]}]}])");
  auto attached = prepare::attach_prepared_instructions(messages, {instruction("rule")});
  const auto& parts = std::get<ModelRequest>(attached[0]).parts;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<InstructionPart>(parts[1]));
}

TEST(AttachInstructionsTest, IsIdempotentAndSkipsTextAlreadyInInstructions) {
  auto messages = parse_messages(
      R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[]}],"instructions":"Be kind.\n\nBe brief."},)"
      R"({"kind":"response","parts":[]}])");
  EXPECT_FALSE(prepare::attachment_needed(messages, {instruction("Be brief.")}));
  auto unchanged = prepare::attach_prepared_instructions(messages, {instruction("Be brief.")});
  EXPECT_EQ(unchanged, messages);

  auto once = prepare::attach_prepared_instructions(messages, {instruction("Cite sources.")});
  auto twice = prepare::attach_prepared_instructions(once, {instruction("Cite sources.")});
  EXPECT_EQ(once, twice);
  EXPECT_EQ(std::get<ModelRequest>(once[0]).parts.size(), 2u);
}

}  // namespace
}  // namespace quorvantis::model
