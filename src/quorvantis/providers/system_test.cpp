#include "quorvantis/providers/system.hpp"

#include <gtest/gtest.h>

#include "quorvantis/providers/provider_testing.hpp"

namespace quorvantis::providers {
namespace {

using testing::history;

struct SplitCase {
  const char* name;
  const char* messages;
  // "text" for a static part, "text*" for a dynamic one.
  std::vector<std::string> system;
  std::vector<std::size_t> conversation;
};

TEST(SystemSplitTest, TakesInstructionsOnlyWhereTheyAreInForce) {
  const std::vector<SplitCase> cases = {
      {"only the current request gives its instructions; system prompts come from every request",
       R"([{"kind":"request","instructions":"old","parts":[{"kind":"system_prompt","text":"sys1"},
            {"kind":"instruction","text":"old part"},{"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]},
           {"kind":"response","parts":[{"kind":"text","text":"yo"}]},
           {"kind":"request","instructions":"new","parts":[{"kind":"system_prompt","text":" "},
            {"kind":"instruction","text":"new part"},{"kind":"user_prompt","content":[]}]}])",
       {"sys1", "new", " ", "new part"},
       {0, 1, 2}},
      {"an older lifted system request gives up its instructions and instruction parts",
       R"([{"kind":"request","instructions":"lifted","metadata":{"quorvantis_instruction_origin":"lifted_system"},
            "parts":[{"kind":"instruction","text":"lifted part"},{"kind":"user_prompt","content":[]}]},
           {"kind":"request","instructions":"now","parts":[{"kind":"user_prompt","content":[]}]}])",
       {"lifted", "lifted part", "now"},
       {0, 1}},
      {"another origin value is not lifted",
       R"([{"kind":"request","instructions":"old","metadata":{"quorvantis_instruction_origin":"prompted_output"},
            "parts":[{"kind":"user_prompt","content":[]}]},
           {"kind":"request","instructions":"now","parts":[{"kind":"user_prompt","content":[]}]}])",
       {"now"},
       {0, 1}},
      {"a system-only request yields no conversation entry",
       R"([{"kind":"request","parts":[{"kind":"system_prompt","text":"only"}]},
           {"kind":"request","parts":[{"kind":"system_prompt","text":"both"},{"kind":"user_prompt","content":[]}]}])",
       {"only", "both"},
       {1}},
      {"blank instructions are skipped, a blank instruction part is kept",
       R"([{"kind":"request","instructions":" \n ","parts":[{"kind":"instruction","text":""},
            {"kind":"retry_prompt","text":"again"}]}])",
       {""},
       {0}},
      {"padded instructions are kept as written",
       R"([{"kind":"request","instructions":"  pad  ","parts":[{"kind":"tool_return","tool_call_id":"c","name":"t",
            "content":1}]}])",
       {"  pad  "},
       {0}},
      {"the dynamic flag comes only from an instruction part's boolean metadata",
       R"([{"kind":"request","instructions":"text","metadata":{"quorvantis_instruction_dynamic":true},"parts":[
            {"kind":"system_prompt","text":"sys","metadata":{"quorvantis_instruction_dynamic":true}},
            {"kind":"instruction","text":"dyn","metadata":{"quorvantis_instruction_dynamic":true}},
            {"kind":"instruction","text":"str","metadata":{"quorvantis_instruction_dynamic":"true"}},
            {"kind":"instruction","text":"off","metadata":{"quorvantis_instruction_dynamic":false}},
            {"kind":"user_prompt","content":[]}]}])",
       {"text", "sys", "dyn*", "str", "off"},
       {0}},
      {"no request in force: instruction parts are dropped, system prompts kept",
       R"([{"kind":"request","parts":[{"kind":"instruction","text":"i"},{"kind":"system_prompt","text":"s"},
            {"kind":"user_prompt","content":[]}]},
           {"kind":"response","parts":[]},
           {"kind":"request","parts":[{"kind":"user_prompt","content":[]}]}])",
       {"s"},
       {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto messages = history(c.messages);
    const auto split = system::collect_system_parts_and_non_system(messages);
    std::vector<std::string> system;
    for (const auto& part : split.system) system.push_back(part.text + (part.dynamic ? "*" : ""));
    EXPECT_EQ(system, c.system);
    std::vector<std::size_t> conversation;
    for (const auto* message : split.conversation) conversation.push_back(message - messages.data());
    EXPECT_EQ(conversation, c.conversation);

    const auto texts = system::collect_system_and_non_system(messages);
    ASSERT_EQ(texts.system.size(), split.system.size());
    for (std::size_t i = 0; i < texts.system.size(); ++i) EXPECT_EQ(texts.system[i], split.system[i].text);
    EXPECT_EQ(texts.conversation, split.conversation);
  }
}

}  // namespace
}  // namespace quorvantis::providers
