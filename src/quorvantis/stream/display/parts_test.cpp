// Model output and tool projections, as tables of input → (type, payload, preview, metadata).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvantis/base/writer.hpp"
#include "quorvantis/stream/display/model_output.hpp"
#include "quorvantis/stream/display/projection_testing.hpp"
#include "quorvantis/stream/display/tool.hpp"

namespace quorvantis::stream {
namespace {

using base::Json;
using model::ToolArguments;
using test_support::kContext;

const base::ManualClock kClock(*base::parse_rfc3339("2026-01-02T03:04:05Z"));

// What a message shows, as one sorted JSON text: type, payload, preview and metadata when set.
std::string shown(const DisplayMessage& m) {
  Json out{{"type", std::string(base::enum_name(m.type))}, {"payload", m.payload}};
  if (m.preview) out["preview"] = *m.preview;
  if (!m.metadata.empty()) out["metadata"] = m.metadata;
  return base::dump_json(out);
}

std::vector<std::string> shown(const std::vector<DisplayMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    EXPECT_EQ(m.sequence, 7u);
    EXPECT_EQ(m.session_id, "s1");
    EXPECT_EQ(m.run_id, "r9");
    out.push_back(shown(m));
  }
  return out;
}

model::ToolCallPart call(std::string name, ToolArguments arguments) {
  return model::ToolCallPart{.id = "c1", .name = std::move(name), .arguments = std::move(arguments)};
}

TEST(ModelOutputProjection, StreamEvents) {
  using model::PartDelta;
  struct Case {
    model::ModelResponseStreamEvent event;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {model::PartStart{.index = 0, .part_kind = "tool_call"}, {}},
      {model::PartStart{.index = 0, .part_kind = "TOOL_CALL"}, {}},
      {model::PartStart{.index = 0, .part_kind = "function_call"}, {}},
      {model::PartStart{.index = 0, .part_kind = "native_Tool_call"}, {}},
      {model::PartStart{.index = 0, .part_kind = "text"},
       {R"({"payload":{"message_id":"message-0","part_index":0,"part_kind":"text","role":"assistant"},)"
        R"("type":"TEXT_MESSAGE_START"})"}},
      {model::PartStart{.index = 2, .part_kind = "thinking"},
       {R"({"payload":{"message_id":"message-2","part_index":2,"part_kind":"thinking","role":"assistant"},)"
        R"("type":"TEXT_MESSAGE_START"})"}},
      {PartDelta::text(1, "Hel"),
       {R"({"payload":{"delta":"Hel","message_id":"message-1","part_index":1,"part_kind":"text"},"preview":"Hel",)"
        R"("type":"TEXT_MESSAGE_CONTENT"})"}},
      {PartDelta{.index = 2, .delta = model::ThinkingDelta{.text = "hmm"}},
       {R"({"metadata":{"reasoning":true},"payload":{"delta":"hmm","message_id":"message-2","part_index":2,)"
        R"("part_kind":"thinking"},"preview":"hmm","type":"TEXT_MESSAGE_CONTENT"})"}},
      {PartDelta{.index = 0, .delta = model::NativePayloadDelta{.payload = Json{{"b", 1}, {"a", {1, 2}}}}},
       {R"({"payload":{"delta":"{\"a\":[1,2],\"b\":1}","message_id":"message-0","part_index":0,)"
        R"("part_kind":"native_payload"},"preview":"{\"a\":[1,2],\"b\":1}","type":"TEXT_MESSAGE_CONTENT"})"}},
      {PartDelta{.index = 0, .delta = model::FileMetadataDelta{.payload = "f"}},
       {R"({"payload":{"delta":"\"f\"","message_id":"message-0","part_index":0,"part_kind":"file_metadata"},)"
        R"("preview":"\"f\"","type":"TEXT_MESSAGE_CONTENT"})"}},
      {PartDelta{.index = 0, .delta = model::ToolCallNameDelta{.name = "glob"}}, {}},
      {PartDelta{.index = 0, .delta = model::ToolCallArgumentsDelta{.arguments_delta = "{"}}, {}},
      {model::PartEnd{.index = 0},
       {R"({"payload":{"message_id":"message-0","part_index":0,"part_kind":null},"type":"TEXT_MESSAGE_END"})"}},
      {model::PartEnd{.index = 2, .part_kind = "thinking"},
       {R"({"payload":{"message_id":"message-2","part_index":2,"part_kind":"thinking"},"type":"TEXT_MESSAGE_END"})"}},
      {model::PartEnd{.index = 0, .part_kind = "Tool_Call"}, {}},
      {model::StreamDiagnostic{.kind = "transport", .payload = "sse"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(model_output::project_model_stream(kContext, 7, "r9", c.event, kClock)), c.expected)
        << base::to_json_text(c.event);
  }
  EXPECT_FALSE(model_output::is_tool_stream_part_kind("text"));
  EXPECT_FALSE(model_output::is_tool_stream_part_kind("thinking"));
}

TEST(ModelOutputProjection, WholeResponse) {
  model::ModelResponse response;
  response.parts = {model::TextPart{.text = "Hello"}, call("glob", ToolArguments::parsed(Json::object())),
                    model::ThinkingPart{.text = ""}, model::ProviderThinkingPart{.text = "deep", .signature = "sig"},
                    model::ProviderTextPart{.text = "more"}, model::FilePart{.url = "u", .media_type = "image/png"}};
  const std::vector<std::string> expected = {
      R"({"payload":{"message_id":"model-response-7-0","part_index":0,"part_kind":"text","role":"assistant"},)"
      R"("type":"TEXT_MESSAGE_START"})",
      R"({"payload":{"delta":"Hello","message_id":"model-response-7-0","part_index":0,"part_kind":"text"},)"
      R"("preview":"Hello","type":"TEXT_MESSAGE_CONTENT"})",
      R"({"payload":{"message_id":"model-response-7-0","part_index":0},"type":"TEXT_MESSAGE_END"})",
      R"({"payload":{"name":"glob","tool_call_id":"c1","tool_name":"glob"},"preview":"tool call glob",)"
      R"("type":"TOOL_CALL_START"})",
      R"({"payload":{"arguments":{},"delta":"{}","name":"glob","tool_call_id":"c1","tool_name":"glob"},)"
      R"("preview":"{}","type":"TOOL_CALL_ARGS"})",
      R"({"payload":{"name":"glob","tool_call_id":"c1","tool_name":"glob"},"preview":"tool call glob ended",)"
      R"("type":"TOOL_CALL_END"})",
      R"({"metadata":{"reasoning":true},"payload":{"has_signature":true,"message_id":"thinking-7-3","part_index":3,)"
      R"("part_kind":"thinking","role":"reasoning"},"type":"TEXT_MESSAGE_START"})",
      R"({"metadata":{"reasoning":true},"payload":{"delta":"deep","has_signature":true,"message_id":"thinking-7-3",)"
      R"("part_index":3,"part_kind":"thinking","thinking":"deep"},"preview":"deep","type":"TEXT_MESSAGE_CONTENT"})",
      R"({"metadata":{"reasoning":true},"payload":{"message_id":"thinking-7-3","part_index":3,"part_kind":"thinking"},)"
      R"("type":"TEXT_MESSAGE_END"})",
      R"({"payload":{"message_id":"model-response-7-4","part_index":4,"part_kind":"text","role":"assistant"},)"
      R"("type":"TEXT_MESSAGE_START"})",
      R"({"payload":{"delta":"more","message_id":"model-response-7-4","part_index":4,"part_kind":"text"},)"
      R"("preview":"more","type":"TEXT_MESSAGE_CONTENT"})",
      R"({"payload":{"message_id":"model-response-7-4","part_index":4},"type":"TEXT_MESSAGE_END"})",
  };
  const auto whole = model_output::project_model_response(kContext, 7, "r9", response, kClock);
  EXPECT_EQ(shown(whole), expected);
  EXPECT_EQ(model_output::project_model_stream(kContext, 7, "r9", response, kClock), whole);

  model::ModelResponse empty_text;
  empty_text.parts = {model::TextPart{}};
  EXPECT_TRUE(model_output::project_model_response(kContext, 7, "r9", empty_text, kClock).empty());
}

TEST(ToolProjection, Calls) {
  struct Case {
    model::ToolCallPart call;
    bool from_response;
    std::vector<std::string> expected;
  };
  const std::string glob_start =
      R"({"payload":{"name":"glob","tool_call_id":"c1","tool_name":"glob"},"preview":"tool call glob",)"
      R"("type":"TOOL_CALL_START"})";
  const std::string glob_args =
      R"({"payload":{"arguments":{"pattern":"*"},"delta":"{\"pattern\":\"*\"}","name":"glob","tool_call_id":"c1",)"
      R"("tool_name":"glob"},"preview":"{\"pattern\":\"*\"}","type":"TOOL_CALL_ARGS"})";
  const std::string glob_end =
      R"({"payload":{"name":"glob","tool_call_id":"c1","tool_name":"glob"},"preview":"tool call glob ended",)"
      R"("type":"TOOL_CALL_END"})";
  const auto pattern = ToolArguments::parsed(Json{{"pattern", "*"}});
  const std::vector<Case> cases = {
      {call("glob", pattern), false, {glob_start, glob_args}},
      {call("glob", pattern), true, {glob_start, glob_args, glob_end}},
      {call("x", ToolArguments::invalid("{oops", "expected value")),
       false,
       {R"({"payload":{"name":"x","tool_call_id":"c1","tool_name":"x"},"preview":"tool call x",)"
        R"("type":"TOOL_CALL_START"})",
        R"({"payload":{"arguments":{"error":"expected value","kind":"quorvantis_invalid_tool_arguments",)"
        R"("raw":"{oops"},"delta":"{oops","name":"x","tool_call_id":"c1","tool_name":"x"},"preview":"{oops",)"
        R"("type":"TOOL_CALL_ARGS"})"}},
      {call("summarize", ToolArguments::raw_json_string("{\"goal\":1}")),
       false,
       {R"({"payload":"{\"goal\":1}","preview":"handoff summary started","type":"HANDOFF_STARTED"})",
        R"({"payload":{"name":"summarize","tool_call_id":"c1","tool_name":"summarize"},)"
        R"("preview":"tool call summarize","type":"TOOL_CALL_START"})",
        R"({"payload":{"arguments":"{\"goal\":1}","delta":"{\"goal\":1}","name":"summarize","tool_call_id":"c1",)"
        R"("tool_name":"summarize"},"preview":"{\"goal\":1}","type":"TOOL_CALL_ARGS"})"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(tool::project_tool_call_messages(kContext, 7, "r9", c.call, c.from_response, kClock)),
              c.expected)
        << c.call.name << " " << c.from_response;
  }
  // The handoff tool is matched exactly.
  EXPECT_EQ(tool::project_tool_call_messages(kContext, 7, "r9", call("summarize", pattern), true, kClock).size(), 4u);
  EXPECT_EQ(tool::project_tool_call_messages(kContext, 7, "r9", call("Summarize", pattern), true, kClock).size(), 3u);
}

TEST(ToolProjection, Returns) {
  struct Case {
    model::ToolReturnPart result;
    std::vector<std::string> expected;
  };
  auto result = [](std::string name, Json content, bool is_error) {
    return model::ToolReturnPart{.tool_call_id = "c1", .name = std::move(name), .content = std::move(content),
                                 .is_error = is_error, .private_metadata = {{"secret", 1}}};
  };
  auto full = result("glob", {"a.md"}, false);
  full.metadata = {{"m", 1}};
  full.app_value = Json{{"n", 1}};
  full.user_content = "shown";
  const std::string summarize_result_head = R"({"payload":{"content":)";
  const std::vector<Case> cases = {
      {result("glob", {"a.md"}, false),
       {R"({"payload":{"content":["a.md"],"is_error":false,"tool_call_id":"c1","tool_name":"glob"},)"
        R"("preview":"tool result glob","type":"TOOL_CALL_RESULT"})"}},
      {full,
       {R"({"payload":{"app_value":{"n":1},"content":["a.md"],"is_error":false,"metadata":{"m":1},)"
        R"("tool_call_id":"c1","tool_name":"glob","user_content":"shown"},"preview":"tool result glob",)"
        R"("type":"TOOL_CALL_RESULT"})"}},
      {result("summarize", {{"operation", "summarize"}, {"payload", {{"error", "timeout"}}}}, true),
       {R"({"payload":{"content":{"operation":"summarize","payload":{"error":"timeout"}},"is_error":true,)"
        R"("tool_call_id":"c1","tool_name":"summarize"},"preview":"tool result summarize","type":"TOOL_CALL_RESULT"})",
        R"({"payload":{"error":"timeout"},"preview":"handoff summary failed: timeout","type":"HANDOFF_FAILED"})"}},
      {result("summarize", "gone", true),
       {R"({"payload":{"content":"gone","is_error":true,"tool_call_id":"c1","tool_name":"summarize"},)"
        R"("preview":"tool result summarize","type":"TOOL_CALL_RESULT"})",
        R"({"payload":"gone","preview":"handoff summary failed","type":"HANDOFF_FAILED"})"}},
      {result("summarize", {{"operation", "summarize"}, {"summary", "s"}}, false),
       {R"({"payload":{"content":{"operation":"summarize","summary":"s"},"is_error":false,"tool_call_id":"c1",)"
        R"("tool_name":"summarize"},"preview":"tool result summarize","type":"TOOL_CALL_RESULT"})",
        R"({"payload":{"operation":"summarize","summary":"s"},"preview":"handoff summary completed",)"
        R"("type":"HANDOFF_COMPLETED"})"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(tool::project_tool_return_messages(kContext, 7, "r9", c.result, kClock)), c.expected)
        << c.result.name;
  }
}

}  // namespace
}  // namespace quorvantis::stream
