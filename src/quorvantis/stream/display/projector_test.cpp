#include "quorvantis/stream/display/projector.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "quorvantis/base/record.hpp"
#include "quorvantis/stream/display/projection_testing.hpp"

namespace quorvantis::stream {
namespace {

using base::Json;
using test_support::kContext;

std::shared_ptr<const base::Clock> fixed_clock() {
  return std::make_shared<base::ManualClock>(*base::parse_rfc3339("2026-01-02T03:04:05.123Z"));
}

model::ToolCallPart glob_call() {
  return model::ToolCallPart{.id = "call_1", .name = "glob",
                             .arguments = model::ToolArguments::parsed(Json{{"pattern", "*.md"}})};
}

// One record of each of the 16 event kinds, in declaration order.
std::vector<AgentStreamRecord> every_kind() {
  auto custom = core::AgentEvent("toolset_initialized", Json{{"name", "fs"}, {"tool_count", 7}})
                    .with_metadata({{"source_kind", "app"}});
  model::ModelResponse response;
  response.parts = {model::TextPart{.text = "Hi"}, glob_call()};
  return {
      {.sequence = 1, .event = RunStartEvent{.run_id = "other", .conversation_id = "conv_1"}},
      {.sequence = 2, .event = NodeStartEvent{}},
      {.sequence = 3, .event = NodeCompleteEvent{}},
      {.sequence = 4, .event = CustomEvent{.event = custom}},
      {.sequence = 5, .event = ModelRequestEvent{}},
      {.sequence = 6, .event = ModelStreamEvent{.event = model::PartDelta::text(0, "Hel")}},
      {.sequence = 7, .event = ModelResponseEvent{.response = response}},
      {.sequence = 8, .event = CheckpointEvent{.node = core::AgentExecutionNode::tool_return, .step = 2}},
      {.sequence = 9, .event = SuspendedEvent{.node = core::AgentExecutionNode::tool_call, .reason = "awaiting"}},
      {.sequence = 10, .event = ToolCallEvent{.call = glob_call()}},
      {.sequence = 11,
       .event = ToolReturnEvent{
           .tool_return = model::ToolReturnPart{.tool_call_id = "call_1", .name = "glob", .content = {"a.md"}}}},
      {.sequence = 12, .event = OutputRetryEvent{}},
      {.sequence = 13, .event = SteeringGuardEvent{.step = 3, .prompt = "focus"}},
      {.sequence = 14, .event = RunCompleteEvent{.run_id = "other", .output = "done"}},
      {.sequence = 15, .event = RunCancelledEvent{.run_id = "other", .reason = "stopped"}},
      {.sequence = 16, .event = RunFailedEvent{.run_id = "other", .error_kind = "model", .message = "boom"}},
  };
}

std::string lines(const std::vector<DisplayMessage>& messages) {
  std::string out;
  for (const auto& m : messages) out += base::to_json_text(m) + "\n";
  return out;
}

std::string read_fixture(const char* name) {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "../../../../tests/data/stream" / name;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// tests/data/stream/display_projection.jsonl: the messages of `every_kind()` for the run itself,
// then for the same records forwarded by a subagent (task id set, no run id of its own).
TEST(DisplayProjector, EveryEventKindGolden) {
  const DefaultDisplayMessageProjector projector(fixed_clock());
  auto records = every_kind();
  auto own = projector.project_records(kContext, records);
  for (auto& record : records) {
    record.source = AgentStreamSource{.agent_id = core::AgentId("agent_child"), .agent_name = "child",
                                      .task_id = "task_1", .source_sequence = 40 + record.sequence};
  }
  auto forwarded = projector.project_records(kContext, records);
  EXPECT_EQ(lines(own) + lines(forwarded), read_fixture("display_projection.jsonl"));
}

// tests/data/stream/every_kind_records.json: the raw records of `every_kind()`, which the Python
// tests project through the module and compare with the first half of the golden above.
TEST(DisplayProjector, EveryEventKindRecordsFixture) {
  EXPECT_EQ(base::to_json_text(every_kind()) + "\n", read_fixture("every_kind_records.json"));
}

TEST(DisplayProjector, SourceRunIdAndSteeringTraffic) {
  const DefaultDisplayMessageProjector projector(fixed_clock());
  AgentStreamSource source{.agent_id = core::AgentId("a"), .agent_name = "n", .run_id = core::RunId("run_child")};
  const AgentStreamRecord done{.sequence = 3, .source = source, .event = RunCompleteEvent{.output = "ok"}};
  const auto messages = projector.project_record(kContext, done);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].run_id, "run_child");
  EXPECT_FALSE(messages[0].metadata.contains("source_task_id"));
  EXPECT_EQ(messages[0].metadata.at("source_sequence"), 0);

  // Steering traffic of a subagent is dropped; the run's own is shown.
  for (const auto& kind : {"steering_ack", "App.Steer-Received", "x_steering_submitted"}) {
    AgentStreamRecord ack{.sequence = 4, .source = source, .event = CustomEvent{.event = core::AgentEvent(kind, Json::object())}};
    EXPECT_TRUE(projector.project_record(kContext, ack).empty()) << kind;
    ack.source.reset();
    EXPECT_EQ(projector.project_record(kContext, ack).size(), 1u) << kind;
  }
  const AgentStreamRecord guard{.sequence = 5, .source = source, .event = SteeringGuardEvent{.step = 1}};
  EXPECT_TRUE(projector.project_record(kContext, guard).empty());
  EXPECT_TRUE(projector.project_records(kContext, {}).empty());
}

TEST(DisplayProjector, ProjectCompletesAtOnce) {
  const DefaultDisplayMessageProjector projector(fixed_clock());
  const auto records = every_kind();
  boost::asio::io_context io;
  std::vector<DisplayMessage> got;
  boost::asio::co_spawn(io, projector.project(kContext, records[0]), [&](std::exception_ptr, auto messages) {
    got = std::move(messages);
  });
  io.run();
  EXPECT_EQ(got, projector.project_record(kContext, records[0]));
}

}  // namespace
}  // namespace quorvantis::stream
