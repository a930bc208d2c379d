#include <gtest/gtest.h>

#include "quorvantis/core/events.hpp"
#include "quorvantis/core/lifecycle.hpp"
#include "quorvantis/core/subagent.hpp"
#include "quorvantis/core/trace.hpp"

namespace quorvantis::core {
namespace {

using base::Json;

TEST(AgentEvents, Writers) {
  EXPECT_EQ(base::to_json_text(AgentEvent("task_snapshot", Json{{"b", 1}, {"a", 2}})),
            R"({"kind":"task_snapshot","payload":{"a":2,"b":1}})");
  EXPECT_EQ(base::to_json_text(AgentEvent("x", nullptr).with_metadata({{"z", 1}, {"y", "v"}})),
            R"({"kind":"x","payload":null,"metadata":{"y":"v","z":1}})");
}

TEST(AgentEvents, ReaderRules) {
  const auto bare = base::from_json_text<AgentEvent>(R"({"kind":"x"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, AgentEvent("x", nullptr));
  EXPECT_TRUE(bare->metadata.empty());

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {R"({"payload":1})", "missing field `kind`"},
      {R"({"kind":"x","kind":"y"})", "duplicate field `kind`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"x","metadata":[]})", "invalid type: sequence, expected a map"},
      {R"({"kind":"x","payload":{"a":1,"a":2}})", "duplicate field `a`"},
      {R"(["x"])", ""},
      {R"(["x",[1],{"m":true}])", ""},
      {R"({"kind":"x","payload":null,"metadata":null,"other":1})", ""},
  };
  for (const auto& c : cases) {
    const auto read = base::from_json_text<AgentEvent>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.text;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().message, c.error);
    }
  }
  EXPECT_EQ(base::from_json_text<AgentEvent>(R"(["x",[1],{"m":true}])")->metadata.at("m"), true);
}

TEST(Lifecycle, PlainStringsInDeclarationOrder) {
  EXPECT_EQ(base::to_json_text(std::vector<RunLifecycle>{RunLifecycle::starting, RunLifecycle::running,
                                                         RunLifecycle::waiting, RunLifecycle::completed,
                                                         RunLifecycle::failed, RunLifecycle::cancelled}),
            R"(["starting","running","waiting","completed","failed","cancelled"])");
  EXPECT_EQ(base::to_json_text(AgentExecutionNode::prepare_model_request), R"("prepare_model_request")");
  EXPECT_EQ(base::from_json_text<AgentExecutionNode>(R"("run_failed")"), AgentExecutionNode::run_failed);
  EXPECT_EQ(base::from_json_text<RunLifecycle>(R"("paused")").error().message,
            "unknown variant `paused`, expected one of `starting`, `running`, `waiting`, `completed`, `failed`, "
            "`cancelled`");
}

TEST(TraceContexts, EmptyIsAnEmptyObject) {
  EXPECT_EQ(base::to_json_text(TraceContext{}), "{}");
  TraceContext trace;
  trace.trace_id = "t";
  trace.parent_span_id = "p";
  trace.metadata = {{"k", 1}};
  EXPECT_EQ(base::to_json_text(trace), R"({"trace_id":"t","parent_span_id":"p","metadata":{"k":1}})");
  EXPECT_EQ(base::from_json_text<TraceContext>(base::to_json_text(trace)), trace);
  EXPECT_EQ(base::from_json_text<TraceContext>(R"({"unknown":1,"span_id":null})"), TraceContext{});
  EXPECT_EQ(base::from_json_text<TraceContext>(R"({"span_id":"a","span_id":"b"})").error().message,
            "duplicate field `span_id`");
}

TEST(SubagentEvents, OptionalPartsLeftOut) {
  const auto event = SubagentLifecycleEvent(SubagentLifecycleKind::started, "researcher", "7");
  EXPECT_EQ(base::to_json_text(event), R"({"kind":"started","name":"researcher","task_id":"7"})");
  const auto full = SubagentLifecycleEvent(SubagentLifecycleKind::failed, "r", "8")
                        .with_run_id(RunId("run_1"))
                        .with_metadata(Json::object());
  EXPECT_EQ(base::to_json_text(full), R"({"kind":"failed","name":"r","task_id":"8","run_id":"run_1","metadata":{}})");
  EXPECT_EQ(base::from_json_text<SubagentLifecycleEvent>(base::to_json_text(full)), full);
  EXPECT_EQ(base::from_json_text<SubagentLifecycleEvent>(base::to_json_text(event)), event);
  EXPECT_EQ(base::from_json_text<SubagentLifecycleEvent>(R"({"kind":"paused","name":"r","task_id":"1"})")
                .error()
                .message,
            "unknown variant `paused`, expected one of `started`, `completed`, `failed`");
}

}  // namespace
}  // namespace quorvantis::core
