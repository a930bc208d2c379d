#include "quorvantis/runtime/tracing/trace_summaries.hpp"

#include <gtest/gtest.h>

namespace quorvantis::runtime {
namespace {

TEST(TraceSummaries, Request) {
  model::ModelRequestParameters params;
  auto& tools = params.tools.mutate();
  tools.resize(2);
  tools[0].name = "a";
  tools[1].name = "b";
  EXPECT_EQ(model_request_summary(2, std::nullopt, params).dump(),
            R"({"message_count":2,"native_tool_count":0,"output_schema_name":null,"redacted":true,)"
            R"("settings":null,"tool_names":["a","b"]})");

  model::ModelSettings settings;
  settings.max_tokens = 64;
  settings.thinking = model::ThinkingSettings{};
  params.tools.clear();
  params.native_tools.resize(1);
  params.output_schema = base::Json{{"name", "Answer"}, {"schema", base::Json::object()}};
  EXPECT_EQ(model_request_summary(1, settings, params).dump(),
            R"({"message_count":1,"native_tool_count":1,"output_schema_name":"Answer","redacted":true,)"
            R"("settings":{"has_thinking":true,"max_tokens":64,"temperature":null},"tool_names":[]})");

  for (const auto& schema : {base::Json::array(), base::Json{{"name", 3}}}) {
    params.output_schema = schema;
    EXPECT_TRUE(model_request_summary(0, std::nullopt, params)["output_schema_name"].is_null());
  }
}

TEST(TraceSummaries, ResponseCountsCharactersNotBytesAndShowsNoText) {
  auto response = model::ModelResponse::text("\xC3\xA9\xC3\xA8");  // two characters, four bytes
  response.model_name = "m1";
  response.finish_reason = model::FinishReason::stop;
  model::ToolCallPart call;
  call.id = "c";
  call.name = "lookup";
  response.parts.emplace_back(call);
  EXPECT_EQ(model_response_summary(response).dump(),
            R"({"finish_reason":"stop","model_name":"m1","part_count":2,"redacted":true,"text_chars":2,)"
            R"("tool_call_names":["lookup"]})");
  EXPECT_EQ(model_response_summary(model::ModelResponse{}).dump(),
            R"({"finish_reason":null,"model_name":null,"part_count":0,"redacted":true,"text_chars":0,)"
            R"("tool_call_names":[]})");
}

TEST(TraceSummaries, StreamEventKinds) {
  const std::vector<std::pair<model::ModelResponseStreamEvent, std::string>> cases = {
      {model::PartStart{}, "PartStart"},
      {model::PartDelta::text(0, "secret"), "PartDelta"},
      {model::PartEnd{}, "PartEnd"},
      {model::StreamDiagnostic{}, "Diagnostic"},
      {model::ModelResponse::text("secret"), "FinalResult"},
  };
  for (const auto& [event, kind] : cases) {
    EXPECT_EQ(model_stream_event_summary(event), (base::Json{{"kind", kind}, {"redacted", true}}));
  }
}

}  // namespace
}  // namespace quorvantis::runtime
