#include "quorvantis/agent/subagent/stream_forwarder.hpp"

#include <gtest/gtest.h>

#include <set>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/runtime/run_loop.hpp"

namespace quorvantis::agent::subagent {
namespace {

using namespace agent::test_support;

const SubagentTask kForwardedTask{"task_1", "look around", base::Json::object()};

stream::AgentStreamRecord forwarded_node_record(std::uint64_t sequence) {
  stream::AgentStreamRecord record;
  record.sequence = sequence;
  record.event = stream::RunStartEvent{"run_child", "conv_1"};
  return record;
}

context::AgentContext forwarding_child_context(std::optional<std::string> run_id) {
  context::AgentContext child(core::AgentId("researcher-task_1"));
  if (run_id) child.run_id = core::RunId(*run_id);
  child.parent_run_id = core::RunId("run_parent");
  return child;
}

SubagentStreamForwarder forwarder_into(stream::AgentStreamSink sink) {
  return SubagentStreamForwarder(std::move(sink), "researcher-task_1", "researcher", kForwardedTask.id);
}

TEST(SubagentStreamForwarder, RelabelsEachRecordWithTheChildAsItsSource) {
  stream::AgentStreamSource deeper;
  deeper.agent_id = core::AgentId("grandchild");
  deeper.agent_name = "deeper";
  deeper.source_sequence = 9;
  struct Case {
    const char* label;
    std::optional<stream::AgentStreamSource> had;
    std::optional<std::string> child_run_id;
  };
  const Case cases[] = {
      {"plain record", std::nullopt, "run_child"},
      {"record forwarded from deeper down", deeper, "run_child"},
      {"child context without a run id", std::nullopt, std::nullopt},
  };
  for (const auto& row : cases) {
    stream::AgentStreamSink sink;
    auto record = forwarded_node_record(4);
    if (row.had) record.source = *row.had;
    const auto child = forwarding_child_context(row.child_run_id);
    context::AgentRunState state;
    auto mutable_child = child;
    ASSERT_TRUE(async::block_on(forwarder_into(sink).on_stream_event_with_context(state, mutable_child, record)));

    const auto pushed = sink.drain();
    ASSERT_EQ(pushed.size(), 1u) << row.label;
    EXPECT_EQ(pushed[0].sequence, 4u) << row.label;
    EXPECT_EQ(pushed[0].event, record.event) << row.label;
    base::Json expected{{"kind", "subagent"},
                        {"agent_id", "researcher-task_1"},
                        {"agent_name", "researcher"},
                        {"task_id", "task_1"},
                        {"parent_run_id", "run_parent"},
                        {"source_sequence", 4}};
    if (row.child_run_id) expected["run_id"] = *row.child_run_id;
    EXPECT_EQ(base::to_json(*pushed[0].source), expected) << row.label;
    EXPECT_EQ(record.source.has_value(), row.had.has_value()) << row.label;
  }
}

TEST(SubagentStreamForwarder, AChildRunReachesTheSinkWithItsOwnNumbersAndKeepsItsOwnList) {
  stream::AgentStreamSink sink;
  auto child_agent = scripted_agent({ScriptedAttempt::text("found it")})
                         .with_stream_observer(std::make_shared<SubagentStreamForwarder>(forwarder_into(sink)));
  auto child = child_agent.new_context();
  runtime::StreamRecords records;
  auto result = async::block_on(runtime::run_with_context_and_stream_events(
      child_agent, runtime::AgentInput::text("look"), child, records));
  ASSERT_TRUE(result.has_value());

  const auto pushed = sink.drain();
  ASSERT_FALSE(records.empty());
  ASSERT_EQ(pushed.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_FALSE(records[i].source.has_value());
    EXPECT_EQ(pushed[i].sequence, records[i].sequence);
    EXPECT_EQ(pushed[i].source->source_sequence, records[i].sequence);
    EXPECT_EQ(pushed[i].source->run_id, child.run_id);
    EXPECT_EQ(pushed[i].event, records[i].event);
  }
}

TEST(SubagentStreamForwarder, ParentAndChildPushingAtOnceLoseAndDuplicateNothing) {
  constexpr std::uint64_t kEach = 500;
  stream::AgentStreamSink sink;
  auto forwarder = std::make_shared<SubagentStreamForwarder>(forwarder_into(sink));
  auto child_pushes = async::spawn([forwarder]() -> asio::awaitable<void> {
    auto child = forwarding_child_context("run_child");
    context::AgentRunState state;
    for (std::uint64_t n = 0; n < kEach; ++n) {
      (void)co_await forwarder->on_stream_event_with_context(state, child, forwarded_node_record(n));
    }
  });
  auto parent_pushes = async::spawn([sink]() mutable -> asio::awaitable<void> {
    for (std::uint64_t n = 0; n < kEach; ++n) sink.push(forwarded_node_record(n));
    co_return;
  });
  ASSERT_TRUE(async::block_on(child_pushes.join()).has_value());
  ASSERT_TRUE(async::block_on(parent_pushes.join()).has_value());

  std::set<std::uint64_t> from_child;
  std::set<std::uint64_t> from_parent;
  const auto pushed = sink.drain();
  for (const auto& record : pushed) (record.source ? from_child : from_parent).insert(record.sequence);
  EXPECT_EQ(pushed.size(), 2 * kEach);
  EXPECT_EQ(from_child.size(), kEach);
  EXPECT_EQ(from_parent.size(), kEach);
}

// One record's event, published as JSON.
base::Json published_event_json(const context::AgentContext& parent, std::size_t i) {
  return base::to_json(parent.events.events.at(i));
}

TEST(PublishSubagentStreamRecords, OneEventPerRecordWithTheChildAsItsSource) {
  context::AgentContext parent;
  const auto child = forwarding_child_context(std::nullopt);
  const runtime::StreamRecords records = {forwarded_node_record(0), forwarded_node_record(1)};
  registry::publish_subagent_stream_records(parent, "researcher", kForwardedTask, child, records, std::nullopt);

  ASSERT_EQ(parent.events.events.size(), 2u);
  const auto expected = base::Json::parse(R"({
    "kind": "subagent_stream_record",
    "metadata": {"source_agent_id": "researcher-task_1", "source_sequence": 1, "subagent_name": "researcher",
                 "task_id": "task_1"},
    "payload": {"name": "researcher",
                "record": {"event": {"conversation_id": "conv_1", "kind": "run_start", "run_id": "run_child"},
                           "sequence": 1},
                "source_agent_id": "researcher-task_1", "source_agent_name": "researcher",
                "source_event_kind": "run_start", "source_run_id": null, "source_sequence": 1,
                "task_id": "task_1"}})");
  EXPECT_EQ(published_event_json(parent, 1), expected);
  EXPECT_EQ(published_event_json(parent, 0)["payload"]["source_sequence"], 0);

  context::AgentContext with_run_parent;
  registry::publish_subagent_stream_records(with_run_parent, "researcher", kForwardedTask, forwarding_child_context("run_child"),
                                            {forwarded_node_record(0)}, std::nullopt);
  EXPECT_EQ(published_event_json(with_run_parent, 0)["metadata"]["source_run_id"], "run_child");
  EXPECT_EQ(published_event_json(with_run_parent, 0)["payload"]["source_run_id"], "run_child");
}

TEST(PublishSubagentStreamRecords, NothingWithALiveStreamOrWithoutRecords) {
  context::AgentContext parent;
  const auto child = forwarding_child_context("run_child");
  registry::publish_subagent_stream_records(parent, "researcher", kForwardedTask, child, {forwarded_node_record(0)},
                                            stream::AgentStreamSink());
  registry::publish_subagent_stream_records(parent, "researcher", kForwardedTask, child, {}, std::nullopt);
  EXPECT_TRUE(parent.events.events.empty());
}

TEST(PublishSubagentStreamRecords, EventKindIsUnknownWithoutAnEventKindText) {
  struct Case {
    const char* json;
    const char* kind;
  };
  const Case cases[] = {
      {R"({"sequence":0,"event":{"kind":"tool_call"}})", "tool_call"},
      {R"({"sequence":0})", "unknown"},
      {R"({"event":"run_start"})", "unknown"},
      {R"({"event":{"kind":7}})", "unknown"},
      {R"({"event":{}})", "unknown"},
      {R"([])", "unknown"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(registry::stream_record_event_kind(base::Json::parse(row.json)), row.kind) << row.json;
  }
}

TEST(PublishSubagentFailed, LifecycleEventCarriesMetadataAndARunIdOnlyWhenGiven) {
  context::AgentContext parent;
  registry::publish_subagent_failed(parent, "researcher", kForwardedTask, std::nullopt, base::Json{{"error", "boom"}});
  registry::publish_subagent_failed(parent, "researcher", kForwardedTask, core::RunId("run_child"), base::Json::object());
  ASSERT_EQ(parent.events.events.size(), 2u);
  EXPECT_EQ(base::to_json_text(parent.events.events[0]),
            R"({"kind":"subagent_failed","payload":{"kind":"failed","metadata":{"error":"boom"},"name":"researcher",)"
            R"("task_id":"task_1"}})");
  EXPECT_EQ(published_event_json(parent, 1)["payload"]["run_id"], "run_child");
}

}  // namespace
}  // namespace quorvantis::agent::subagent
