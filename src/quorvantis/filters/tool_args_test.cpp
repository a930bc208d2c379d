#include "quorvantis/filters/tool_args.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/fields.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/filters/message.hpp"

namespace quorvantis::filters::tool_args {
namespace {

using base::Json;
using model::ToolArguments;

model::ModelResponse tool_args_response(ToolArguments arguments) {
  model::ModelResponse response;
  response.parts.emplace_back(model::ToolCallPart{.id = "call-1", .name = "ls", .arguments = std::move(arguments)});
  return response;
}

TEST(ToolArgsFilter, OneRowPerForm) {
  const ToolArguments note = ToolArguments::parsed(Json{{"system", kToolArgsNote}});
  struct Case {
    const char* name;
    ToolArguments arguments;
    bool repaired;
  };
  const std::vector<Case> cases = {
      {"parsed object", ToolArguments::parsed(Json{{"path", "."}}), false},
      {"parsed string holding an object", ToolArguments::parsed(" {\"path\": \".\"} "), false},
      {"parsed string with a repeated key", ToolArguments::parsed(R"({"a":1,"a":2})"), false},
      {"parsed broken string", ToolArguments::parsed("{ word"), true},
      {"parsed empty string", ToolArguments::parsed(""), false},
      {"raw broken", ToolArguments::raw_json_string("[1,"), true},
      {"raw valid", ToolArguments::raw_json_string("\n[1]\t"), false},
      {"raw empty", ToolArguments::raw_json_string(""), false},
      {"invalid that parses now", ToolArguments::invalid("{}", "was cut"), true},
      {"invalid empty", ToolArguments::invalid("", "nothing"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<model::ModelMessage> messages{tool_args_response(c.arguments)};
    auto result = tool_args_filter(messages);
    const auto& call = std::get<model::ToolCallPart>(std::get<model::ModelResponse>(result.front()).parts.front());
    EXPECT_EQ(call.id, "call-1");
    EXPECT_EQ(call.name, "ls");
    EXPECT_TRUE(base::exact_equal(call.arguments, c.repaired ? note : c.arguments));
    if (c.repaired) {
      ASSERT_EQ(result.size(), 2u);
      EXPECT_EQ(Json(std::get<model::ModelRequest>(result.back()).metadata),
                Json::parse(R"({"quorvantis_tool_args_repaired":1})"));
    } else {
      EXPECT_EQ(result.size(), 1u);
    }
  }
}

TEST(ToolArgsFilter, CountsRepairsInThePassAndLooksOnlyAtCalls) {
  model::ModelResponse response = tool_args_response(ToolArguments::raw_json_string("{"));
  response.parts.emplace_back(model::ProviderToolCallPart{
      .call = {.id = "call-2", .name = "grep", .arguments = ToolArguments::invalid("x", "bad")}});
  response.parts.emplace_back(model::NativeToolCallPart{.tool_type = "web_search", .payload = "{ word"});
  model::ModelRequest request;
  model::ToolReturnPart tool_return;
  tool_return.content = "{ word";
  request.parts.emplace_back(tool_return);
  std::vector<model::ModelMessage> messages{response, request};

  auto result = tool_args_filter(messages);
  ASSERT_EQ(result.size(), 2u);
  const auto& last = std::get<model::ModelRequest>(result.back());
  EXPECT_EQ(Json(last.metadata), Json::parse(R"({"quorvantis_tool_args_repaired":2})"));
  EXPECT_EQ(base::to_json(last.parts), base::to_json(request.parts));
  const auto& parts = std::get<model::ModelResponse>(result.front()).parts;
  EXPECT_EQ(base::to_json(parts[2]), base::to_json(response.parts[2]));

  // A second pass has nothing left to repair and writes no key.
  std::vector<model::ModelMessage> clean{result.front()};
  EXPECT_EQ(base::to_json(tool_args_filter(clean)), base::to_json(clean));
}

}  // namespace
}  // namespace quorvantis::filters::tool_args
