#include "quorvantis/filters/reasoning.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/record.hpp"

namespace quorvantis::filters::reasoning {
namespace {

using base::Json;

// The response parts after one pass over a response holding just `part`, as JSON.
Json reasoning_after_pass(model::ModelResponsePart part) {
  model::ModelResponse response;
  response.parts.push_back(std::move(part));
  std::vector<model::ModelMessage> messages{model::ModelRequest{}, std::move(response), model::ModelRequest{}};
  auto result = reasoning_normalize_filter(std::move(messages));
  return base::to_json(std::get<model::ModelResponse>(result[1]).parts);
}

TEST(ReasoningNormalizeFilter, RemovesEmptyPartsAndTidiesTheRest) {
  model::ProviderPartInfo with_id{.id = "rs_1"};
  model::ProviderPartInfo with_details{.details = {{"encrypted", "abc"}}};
  struct Case {
    const char* name;
    model::ModelResponsePart part;
    const char* parts;  // what the response holds afterwards
  };
  const std::vector<Case> cases = {
      {"blank thinking without signature", model::ThinkingPart{.text = " \n\t"}, "[]"},
      {"empty signature becomes absent", model::ThinkingPart{.text = "plan", .signature = ""},
       R"([{"kind":"thinking","text":"plan"}])"},
      {"lines lose their trailing blanks", model::ThinkingPart{.text = "a  \r\nb\t\n"},
       R"([{"kind":"thinking","text":"a\nb"}])"},
      {"indentation stays", model::ThinkingPart{.text = "\n  - a \n    - b\n"},
       R"([{"kind":"thinking","text":"- a\n    - b"}])"},
      {"signed text stays byte for byte", model::ThinkingPart{.text = "a  \r\nb\t\n", .signature = "sig"},
       R"([{"kind":"thinking","text":"a  \r\nb\t\n","signature":"sig"}])"},
      {"signed blank text stays", model::ThinkingPart{.text = "  ", .signature = "sig"},
       R"([{"kind":"thinking","text":"  ","signature":"sig"}])"},
      {"provider reasoning with an item id stays",
       model::ProviderThinkingPart{.text = "", .provider = with_id},
       R"([{"kind":"provider_thinking","text":"","provider":{"id":"rs_1"}}])"},
      {"provider reasoning with details keeps its text",
       model::ProviderThinkingPart{.text = "x \n", .signature = "", .provider = with_details},
       R"([{"kind":"provider_thinking","text":"x \n","provider":{"details":{"encrypted":"abc"}}}])"},
      {"provider reasoning without facts is removed", model::ProviderThinkingPart{.text = " "}, "[]"},
      {"provider reasoning without facts is tidied", model::ProviderThinkingPart{.text = "y \n"},
       R"([{"kind":"provider_thinking","text":"y"}])"},
      {"other parts are left alone", model::TextPart{.text = " \n"}, R"([{"kind":"text","text":" \n"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reasoning_after_pass(c.part), Json::parse(c.parts));
  }
}

TEST(ReasoningNormalizeFilter, CountsRemovalsInTheLastRequest) {
  model::ModelResponse response;
  response.parts = {model::ThinkingPart{.text = ""}, model::TextPart{.text = "hi"},
                    model::ProviderThinkingPart{.text = "\n"}};
  std::vector<model::ModelMessage> messages{model::ModelRequest{}, response};
  auto result = reasoning_normalize_filter(messages);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(base::to_json(std::get<model::ModelResponse>(result[1]).parts),
            Json::parse(R"([{"kind":"text","text":"hi"}])"));
  const auto& appended = std::get<model::ModelRequest>(result.back());
  EXPECT_TRUE(appended.parts.empty());
  EXPECT_EQ(Json(appended.metadata), Json::parse(R"({"quorvantis_reasoning_removed_empty":2})"));

  // Nothing removed: no request is appended and no key written.
  std::vector<model::ModelMessage> clean{model::ModelRequest{}, model::ModelResponse::text("hi")};
  EXPECT_EQ(base::to_json(reasoning_normalize_filter(clean)), base::to_json(clean));
}

}  // namespace
}  // namespace quorvantis::filters::reasoning
