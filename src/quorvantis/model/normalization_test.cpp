#include "quorvantis/model/normalization.hpp"

#include <gtest/gtest.h>

#include "quorvantis/model/messages_testing.hpp"

namespace quorvantis::model {
namespace {

using test_support::parse_messages;
using test_support::write_messages;

// Responses are written with their usage; the reshaping never touches them.
constexpr std::string_view kResponse = R"({"kind":"response","parts":[{"kind":"text","text":"ok"}]})";
constexpr std::string_view kResponseOut =
    R"({"kind":"response","parts":[{"kind":"text","text":"ok"}],"usage":{"requests":0,"input_tokens":0,)"
    R"("cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0}})";

std::string with_response(std::string_view text, std::string_view response) {
  std::string result(text);
  for (std::size_t at; (at = result.find("RESPONSE")) != std::string::npos;) result.replace(at, 8, response);
  return result;
}

struct NormalizationCase {
  std::string name;
  MessageNormalization mode;
  std::string input;
  std::string expected;  // empty: unchanged
};

TEST(NormalizationTest, Modes) {
  const std::string user_hi = R"({"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]})";
  const std::string user_more = R"({"kind":"user_prompt","content":[{"kind":"text","text":"more"}]})";
  const std::vector<NormalizationCase> cases = {
      {"preserve keeps everything", MessageNormalization::preserve_items,
       R"([{"kind":"request","parts":[{"kind":"system_prompt","text":"s"}],"instructions":"i"},RESPONSE])", ""},

      {"merge: earlier instructions dropped, requests merged, metadata overlaid",
       MessageNormalization::merge_adjacent_same_role,
       R"([{"kind":"request","parts":[)" + user_hi +
           R"(],"instructions":"A","metadata":{"a":1,"k":"first"}},)"
           R"({"kind":"request","parts":[)" + user_more +
           R"(],"instructions":"B","metadata":{"k":"second"}},RESPONSE])",
       R"([{"kind":"request","parts":[)" + user_hi + "," + user_more +
           R"(],"instructions":"B","metadata":{"a":1,"k":"second"}},RESPONSE])"},

      {"merge: no current request strips every instruction", MessageNormalization::merge_adjacent_same_role,
       R"([{"kind":"request","parts":[{"kind":"instruction","text":"x"},)" + user_hi +
           R"(],"instructions":"A"},RESPONSE,{"kind":"request","parts":[)" + user_more + R"(]}])",
       R"([{"kind":"request","parts":[)" + user_hi + R"(]},RESPONSE,{"kind":"request","parts":[)" + user_more +
           R"(]}])"},

      {"merge: a tool-return request joins the current request, losing its blank text",
       MessageNormalization::merge_adjacent_same_role,
       R"([{"kind":"request","parts":[{"kind":"instruction","text":"x"}],"instructions":"A"},)"
       R"({"kind":"request","parts":[{"kind":"tool_return","tool_call_id":"c","name":"t","content":1}],"instructions":" "}])",
       R"([{"kind":"request","parts":[{"kind":"instruction","text":"x"},)"
       R"({"kind":"tool_return","tool_call_id":"c","name":"t","content":1,"is_error":false}],"instructions":"A"}])"},

      {"merge: alternating conversation is left alone", MessageNormalization::merge_adjacent_same_role,
       R"([{"kind":"request","parts":[)" + user_hi + R"(],"instructions":"A"},RESPONSE])", ""},

      {"system field lifts system text into one leading request", MessageNormalization::system_field,
       R"([{"kind":"request","parts":[{"kind":"system_prompt","text":"old"},)" + user_hi +
           R"(],"instructions":"stale"},RESPONSE,)"
           R"({"kind":"request","parts":[{"kind":"instruction","text":"rule"},)" + user_more +
           R"(],"instructions":"Be brief"}])",
       R"([{"kind":"request","parts":[{"kind":"system_prompt","text":"old"},)"
       R"({"kind":"system_prompt","text":"Be brief","metadata":{"quorvantis_instruction_origin":"request_instructions"}},)"
       R"({"kind":"instruction","text":"rule"}],"metadata":{"quorvantis_instruction_origin":"lifted_system"}},)"
       R"({"kind":"request","parts":[)" + user_hi + R"(]},RESPONSE,{"kind":"request","parts":[)" + user_more +
           R"(]}])"},

      {"system instruction drops instruction parts of other requests and emptied requests",
       MessageNormalization::system_instruction,
       R"([{"kind":"request","parts":[{"kind":"instruction","text":"old"}]},RESPONSE,)"
       R"({"kind":"request","parts":[)" + user_hi + R"(]}])",
       R"([RESPONSE,{"kind":"request","parts":[)" + user_hi + R"(]}])"},

      {"system field without system text is unchanged", MessageNormalization::system_field,
       R"([{"kind":"request","parts":[)" + user_hi + R"(]},RESPONSE])", ""},

      {"system field: already lifted text comes out equal", MessageNormalization::system_field,
       R"([{"kind":"request","parts":[{"kind":"system_prompt","text":"s"}],)"
       R"("metadata":{"quorvantis_instruction_origin":"lifted_system"}},RESPONSE])",
       ""},

      {"wrap inline system", MessageNormalization::wrap_inline_system,
       R"([{"kind":"request","parts":[{"kind":"instruction","text":"gone"},{"kind":"system_prompt","text":"Be brief","metadata":{"m":1}}],"instructions":"keep"},RESPONSE,)"
       R"({"kind":"request","parts":[{"kind":"instruction","text":"rule","metadata":{"quorvantis_instruction_dynamic":true}},)" +
           user_hi + R"(],"instructions":"now"}])",
       R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"<system>Be brief</system>"}],"metadata":{"m":1}}],"instructions":"keep"},RESPONSE,)"
       R"({"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"<system>now</system>"}]},)"
       R"({"kind":"user_prompt","content":[{"kind":"text","text":"<system>rule</system>"}],"metadata":{"quorvantis_instruction_dynamic":true}},)" +
           user_hi + R"(]}])"},
  };
  for (const auto& c : cases) {
    auto input = parse_messages(with_response(c.input, kResponse));
    std::string input_text = write_messages(input);
    auto changed = normalization::prepare_messages_if_changed(input, c.mode);
    auto output = normalization::prepare_messages(input, c.mode);
    if (c.expected.empty()) {
      EXPECT_FALSE(changed.has_value()) << c.name;
      EXPECT_EQ(write_messages(output), input_text) << c.name;
    } else {
      ASSERT_TRUE(changed.has_value()) << c.name;
      EXPECT_EQ(write_messages(*changed), with_response(c.expected, kResponseOut)) << c.name;
      EXPECT_EQ(*changed, output) << c.name;
      EXPECT_NE(output, input) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvantis::model
