#include "quorvantis/runtime/request/steering.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/record.hpp"

namespace quorvantis::runtime {
namespace {

context::BusMessage message(base::Json content, base::Json topic = "steering") {
  context::BusMessage out;
  out.id = "bus-1";
  out.content = std::move(content);
  out.metadata["quorvantis.topic"] = std::move(topic);
  return out;
}

TEST(Steering, Messages) {
  struct Case {
    context::BusMessage message;
    std::optional<SteeringMessage> expected;
  };
  const std::vector<Case> cases = {
      {message("  go left\nthen right \n"), SteeringMessage{"go left\nthen right", "bus-1"}},
      {message("go", "Steering"), std::nullopt},
      {message("go", true), std::nullopt},
      {message(" \n  "), std::nullopt},
      {message({{"text", "go"}, {"id", 5}, {"message_id", "m-2"}}), SteeringMessage{"go", "bus-1"}},
      {message({{"text", "go"}, {"message_id", "m-2"}}), SteeringMessage{"go", "m-2"}},
      {message({{"text", "go"}, {"id", "s-3"}}), SteeringMessage{"go", "s-3"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(steering_message(cases[i].message), cases[i].expected) << i;
  }
  context::BusMessage untagged;
  untagged.content = "go";
  EXPECT_FALSE(is_steering_message(untagged));
}

TEST(Steering, PromptPart) {
  EXPECT_EQ(base::to_json_text(steering_prompt_part({"a\nb", "s-1"})),
            R"({"content":[{"kind":"text","text":"Steering update from the user:\na\nb"}],"name":"steering",)"
            R"("metadata":{"quorvantis.steering_id":"s-1","quorvantis.topic":"steering"}})");
}

}  // namespace
}  // namespace quorvantis::runtime
