#include "quorvantis/stream/stream_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvantis::stream {
namespace {

const std::string kZeroUsage =
    R"({"requests":0,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,)"
    R"("total_tokens":0,"tool_calls":0})";

// One record text per event kind, in declaration order.
std::vector<std::string> every_event_kind() {
  return {
      R"({"kind":"run_start","run_id":"run_1","conversation_id":"conv_1"})",
      R"({"kind":"node_start","node":"prepare_model_request","step":1,"status":"running"})",
      R"({"kind":"node_complete","node":"run_failed","step":2,"status":"failed"})",
      R"({"kind":"custom","event":{"kind":"steering_received","payload":{"a":2,"b":1},"metadata":{"m":true}}})",
      R"({"kind":"model_request","step":3})",
      R"({"kind":"model_stream","step":3,"event":{"kind":"part_delta","index":0,"delta_kind":"text","text":"hi"}})",
      R"({"kind":"model_response","step":3,"response":{"parts":[{"kind":"text","text":"hi"}],"usage":)" +
          kZeroUsage + R"(,"model_name":"m"}})",
      R"({"kind":"checkpoint","node":"tool_return","step":4})",
      R"({"kind":"suspended","node":"tool_call","reason":"approval"})",
      R"({"kind":"tool_call","step":4,"call":{"id":"c","name":"f","arguments":{"x":1}}})",
      R"({"kind":"tool_return","step":4,"tool_return":{"tool_call_id":"c","name":"f","content":"ok","is_error":false}})",
      R"({"kind":"output_retry","retries":2,"prompt":"fix it"})",
      R"({"kind":"steering_guard","step":5,"prompt":"stay on task"})",
      R"({"kind":"run_complete","run_id":"run_1","output":"done"})",
      R"({"kind":"run_cancelled","run_id":"run_1","reason":"user"})",
      R"({"kind":"run_failed","run_id":"run_1","error_kind":"model_error","message":"boom"})",
  };
}

TEST(AgentStreamRecord, EveryEventKindRoundTrips) {
  const auto events = every_event_kind();
  ASSERT_EQ(std::variant_size_v<AgentStreamEvent>, events.size());
  std::uint64_t sequence = 0;
  for (const auto& event : events) {
    const std::string text = R"({"sequence":)" + std::to_string(sequence++) + R"(,"event":)" + event + "}";
    auto read = base::from_json_text<AgentStreamRecord>(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().display();
    EXPECT_EQ(read->event.index(), sequence - 1);
    EXPECT_EQ(base::to_json_text(*read), text);
  }
}

TEST(AgentStreamRecord, DiagnosticStreamEventRoundTrips) {
  const std::string text =
      R"({"sequence":7,"event":{"kind":"model_stream","step":1,"event":{"kind":"diagnostic",)"
      R"("diagnostic":{"kind":"model_transport_fallback","payload":{"reason":"x"}}}}})";
  auto read = base::from_json_text<AgentStreamRecord>(text);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(base::to_json_text(*read), text);
}

TEST(AgentStreamRecord, Source) {
  AgentStreamRecord record{.sequence = 3, .event = ModelRequestEvent{.step = 1}};
  EXPECT_EQ(base::to_json_text(record), R"({"sequence":3,"event":{"kind":"model_request","step":1}})");

  record = std::move(record).with_source(
      AgentStreamSource{.agent_id = core::AgentId("child"), .agent_name = "helper", .source_sequence = 9});
  const std::string text =
      R"({"sequence":3,"source":{"kind":"subagent","agent_id":"child","agent_name":"helper","source_sequence":9},)"
      R"("event":{"kind":"model_request","step":1}})";
  EXPECT_EQ(base::to_json_text(record), text);
  EXPECT_EQ(base::from_json_text<AgentStreamRecord>(text).value(), record);

  const std::string full =
      R"({"sequence":0,"source":{"kind":"subagent","agent_id":"a","agent_name":"n","task_id":"t",)"
      R"("run_id":"run_c","parent_run_id":"run_p","source_sequence":1},"event":{"kind":"model_request","step":0}})";
  auto read = base::from_json_text<AgentStreamRecord>(full);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(base::to_json_text(*read), full);
  EXPECT_EQ(record.to_raw_json(), base::Json::parse(text));
}

TEST(AgentStreamRecord, DurableEnvelope) {
  AgentStreamRecord record{.sequence = 2, .event = RunCompleteEvent{.run_id = "run_1", .output = "ok"}};
  const std::string text = core::to_versioned_json(record);
  EXPECT_EQ(text,
            R"({"schema":"quorvantis.runtime.stream_record","version":1,"payload":{"sequence":2,)"
            R"("event":{"kind":"run_complete","run_id":"run_1","output":"ok"}}})");
  EXPECT_EQ(core::from_versioned_json<AgentStreamRecord>(text).value(), record);
  EXPECT_EQ(core::from_versioned_json<AgentStreamRecord>(base::to_json_text(record)).value(), record);
  EXPECT_FALSE(core::from_versioned_json<AgentStreamRecord>(
      R"({"schema":"quorvantis.runtime.stream_record","version":2,"payload":{}})"));
}

TEST(AgentStreamRecord, ReadErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"sequence":0,"event":{"kind":"run_start","run_id":"r"}})", "missing field `conversation_id`"},
      {R"({"sequence":0,"event":{"kind":"run_paused","run_id":"r"}})", "unknown variant `run_paused`"},
      {R"({"sequence":0,"event":{"kind":"node_start","node":"nowhere","step":0,"status":"running"}})",
       "unknown variant `nowhere`"},
      {R"({"event":{"kind":"model_request","step":0}})", "missing field `sequence`"},
      {R"({"sequence":0,"source":{"kind":"parent","agent_id":"a","agent_name":"n","source_sequence":0},)"
       R"("event":{"kind":"model_request","step":0}})",
       "unknown variant `parent`, expected `subagent`"},
  };
  for (const auto& c : cases) {
    auto read = base::from_json_text<AgentStreamRecord>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_NE(read.error().display().find(c.error), std::string::npos) << c.text << ": " << read.error().display();
  }
}

AgentStreamRecord custom_record(std::string kind, bool forwarded) {
  AgentStreamRecord record{.event = CustomEvent{.event = core::AgentEvent(std::move(kind), nullptr)}};
  if (forwarded) record.source = AgentStreamSource{.agent_id = core::AgentId("a"), .agent_name = "n"};
  return record;
}

TEST(AgentStreamRecord, SubagentSteeringEvents) {
  struct Case {
    std::string kind;
    bool forwarded;
    bool steering;
  };
  const std::vector<Case> cases = {
      {"subagent.STEERING-ACK", true, true},
      {"steer_received", true, true},
      {"x-steer.submitted", true, true},
      {"steering_ack_later", true, false},
      {"xsteering_ack", true, false},
      {"subagent.STEERING-ACK", false, false},
      {"task_snapshot", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(custom_record(c.kind, c.forwarded).is_subagent_steering_event(), c.steering) << c.kind;
  }
  AgentStreamRecord guard{.event = SteeringGuardEvent{.step = 1, .prompt = "anything"}};
  EXPECT_FALSE(guard.is_subagent_steering_event());
  guard.source = AgentStreamSource{.agent_id = core::AgentId("a"), .agent_name = "n"};
  EXPECT_TRUE(guard.is_subagent_steering_event());
  EXPECT_FALSE((AgentStreamRecord{.source = guard.source, .event = ModelRequestEvent{}}).is_subagent_steering_event());
}

TEST(AgentStreamSink, DrainsOnceInPushOrder) {
  AgentStreamSink sink;
  EXPECT_TRUE(sink.drain().empty());
  AgentStreamSink clone = sink;
  for (std::uint64_t i = 0; i < 3; ++i) clone.push(AgentStreamRecord{.sequence = i, .event = ModelRequestEvent{}});
  const auto drained = sink.drain();
  ASSERT_EQ(drained.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(drained[i].sequence, i);
  EXPECT_TRUE(sink.drain().empty());
}

TEST(AgentStreamSink, ConcurrentPushesKeepEachProducersOrder) {
  AgentStreamSink sink;
  constexpr int kProducers = 4;
  constexpr std::uint64_t kEach = 500;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([sink, p]() mutable {
      for (std::uint64_t i = 0; i < kEach; ++i) {
        sink.push(AgentStreamRecord{.sequence = i, .event = ModelRequestEvent{.step = std::uint64_t(p)}});
      }
    });
  }
  std::vector<AgentStreamRecord> all;
  while (all.size() < kProducers * kEach) {
    for (auto& record : sink.drain()) all.push_back(std::move(record));
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::uint64_t> next(kProducers, 0);
  for (const auto& record : all) {
    const auto producer = std::get<ModelRequestEvent>(record.event).step;
    EXPECT_EQ(record.sequence, next[producer]++);
  }
}

}  // namespace
}  // namespace quorvantis::stream
