#include "quorvantis/agent/durable/evidence.hpp"

#include <string>

#include <gtest/gtest.h>

#include "quorvantis/base/record.hpp"

namespace quorvantis::agent::durable {
namespace {

using runtime::AgentError;

TEST(DurableEvidence, TerminalCodeAndMessagePerStreamError) {
  const struct {
    AgentStreamError error;
    std::string_view code;
    // Owned: some expected texts are built by the call that makes them.
    std::string message;
    std::string cancellation_reason;
  } cases[] = {
      {AgentStreamError::runtime_unavailable("no workers"), "stream_runtime_unavailable",
       "live stream runtime is unavailable", "live stream runtime is unavailable"},
      {AgentStreamError::interrupted("user stop"), "agent_cancelled", "agent run cancelled", "agent run cancelled"},
      {AgentStreamError::task_failed("panic"), "stream_worker_failed", "live stream worker failed",
       "live stream worker failed"},
      {AgentStreamError::agent(AgentError::cancelled("shutdown")), "agent_cancelled", "agent run cancelled",
       "agent run cancelled"},
      {AgentStreamError::agent(AgentError::step_limit_exceeded(4)), "step_limit_exceeded",
       "step limit exceeded after 4 steps", "step limit exceeded after 4 steps"},
      {AgentStreamError::agent(AgentError::tool_calls_require_tools()), "tool_calls_require_tools",
       AgentError::tool_calls_require_tools().public_message(), AgentError::tool_calls_require_tools().public_message()},
  };
  for (const auto& c : cases) {
    const auto terminal = terminal_error_from_stream(c.error);
    EXPECT_EQ(terminal.code, c.code) << c.error.display();
    EXPECT_EQ(terminal.message, c.message) << c.error.display();
    EXPECT_EQ(live_stream_cancellation_reason(c.error), c.cancellation_reason) << c.error.display();
  }
}

TEST(DurableEvidence, MarkerPerLifecycle) {
  using core::RunLifecycle;
  using Marker = std::optional<stream::StreamTerminalMarker>;
  const struct {
    RunLifecycle lifecycle;
    Marker marker;
  } cases[] = {
      {RunLifecycle::completed, stream::RunCompletedMarker{}},
      {RunLifecycle::failed, stream::RunFailedMarker{"agent_failed", "agent run failed"}},
      {RunLifecycle::cancelled, stream::RunCancelledMarker{"agent run cancelled"}},
      {RunLifecycle::starting, std::nullopt},
      {RunLifecycle::running, std::nullopt},
      {RunLifecycle::waiting, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_marker(c.lifecycle), c.marker) << base::enum_name(c.lifecycle);
}

TEST(DurableEvidence, AgentErrorsFromStreamAndStore) {
  const auto failed_worker = agent_error_from_stream(AgentStreamError::task_failed("panic"));
  EXPECT_EQ(failed_worker.kind(), AgentError::Kind::executor_error);
  EXPECT_EQ(failed_worker.display(), "executor failed: agent stream task failed: panic");

  const auto agent = agent_error_from_stream(AgentStreamError::agent(AgentError::step_limit_exceeded(4)));
  EXPECT_EQ(agent.kind(), AgentError::Kind::step_limit_exceeded);
  EXPECT_EQ(agent.count(), 4u);

  const auto store = agent_error_from_session_store(session::SessionStoreError::temporarily_unavailable("busy"));
  EXPECT_EQ(store.kind(), AgentError::Kind::executor_error);
  EXPECT_EQ(store.display(), "executor failed: session store temporarily unavailable: busy");
}

TEST(DurableEvidence, TerminalProjectionOfARecord) {
  session::RunRecord run;
  run.run_id = core::RunId("run_7");
  run.status = session::DurableRunStatus::waiting;
  const auto missing = terminal_projection_from_record(run);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "invalid durable continuation evidence: run run_7 has no terminal projection");

  run.status = session::DurableRunStatus::completed;
  run.output_preview = "done";
  const auto projection = terminal_projection_from_record(run);
  ASSERT_TRUE(projection.has_value());
  EXPECT_EQ(projection->status, session::DurableRunStatus::completed);
  EXPECT_EQ(projection->output_preview, "done");
}

std::vector<stream::AgentStreamRecord> evidence_raw_records(std::initializer_list<std::uint64_t> sequences) {
  std::vector<stream::AgentStreamRecord> records;
  for (auto sequence : sequences) records.push_back(stream::AgentStreamRecord{.sequence = sequence});
  return records;
}
std::vector<stream::DisplayMessage> evidence_display_messages(std::initializer_list<std::uint64_t> sequences) {
  std::vector<stream::DisplayMessage> messages;
  for (auto sequence : sequences) messages.push_back(stream::DisplayMessage{.sequence = sequence});
  return messages;
}
std::vector<stream::ReplayEvent> evidence_replay_events(std::initializer_list<std::uint64_t> sequences) {
  std::vector<stream::ReplayEvent> events;
  for (auto sequence : sequences) events.push_back(stream::ReplayEvent{.sequence = sequence});
  return events;
}

TEST(DurableEvidence, CursorsAtTheHighestSequenceOfEachFamily) {
  const base::ManualClock clock(*base::parse_rfc3339("2026-07-21T10:15:00Z"));
  using Family = stream::ReplayCursorFamily;
  const struct {
    std::string_view name;
    std::vector<stream::AgentStreamRecord> records;
    std::vector<stream::DisplayMessage> messages;
    std::vector<stream::ReplayEvent> events;
    std::vector<std::pair<Family, std::uint64_t>> cursors;
  } cases[] = {
      {"raw records only", evidence_raw_records({3, 7, 7, 5}), {}, {}, {{Family::raw_runtime, 7}}},
      {"every family", evidence_raw_records({1}), evidence_display_messages({2, 9, 4}), evidence_replay_events({12, 11}),
       {{Family::raw_runtime, 1}, {Family::display, 9}, {Family::replay_event, 12}}},
      {"replay events only", {}, {}, evidence_replay_events({0}), {{Family::replay_event, 0}}},
      {"nothing", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto cursors = stream_cursors_for_evidence("run_7", c.records, c.messages, c.events, clock);
    ASSERT_EQ(cursors.size(), c.cursors.size()) << c.name;
    for (std::size_t i = 0; i < cursors.size(); ++i) {
      EXPECT_EQ(cursors[i].position.family, c.cursors[i].first) << c.name;
      EXPECT_EQ(cursors[i].position.sequence, c.cursors[i].second) << c.name;
      EXPECT_EQ(cursors[i].position.scope.str(), "run:run_7") << c.name;
      EXPECT_EQ(cursors[i].position.backend_cursor, std::nullopt) << c.name;
      EXPECT_EQ(cursors[i].created_at, clock.now()) << c.name;
      EXPECT_TRUE(cursors[i].metadata.empty()) << c.name;
    }
  }
}

TEST(DurableEvidence, ResequencingNumbersByPosition) {
  auto messages = evidence_display_messages({10, 4, 9});
  messages[0].run_id = "first";
  resequence_display_messages(messages);
  std::vector<std::uint64_t> sequences;
  for (const auto& message : messages) sequences.push_back(message.sequence);
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(messages[0].run_id, "first");
}

TEST(DurableEvidence, InputPartsKeepEachContentPartInOrder) {
  runtime::AgentInput input;
  input.parts = {
      model::TextContent{.text = "hi"},
      model::CachePoint{.ttl = model::CachePointTtl::one_hour},
      model::ImageUrl{.url = "https://example.test/a.png"},
      model::FileUrl{.url = "https://example.test/a.pdf", .media_type = "application/pdf"},
      model::BinaryContent{.data = {0x00, 0xFF}, .media_type = "image/png"},
      model::ResourceRef{.uri = "mcp://docs/1", .media_type = "text/plain", .resource_type = "doc",
                         .metadata = {{"b", 1}, {"a", 2}}},
      model::DataUrl{.data_url = "data:text/plain;base64,aGk=", .media_type = "text/plain"},
  };
  const auto parts = input_parts_from_agent_input(input);
  EXPECT_EQ(base::to_json_text(parts),
            R"([{"kind":"text","text":"hi"},{"kind":"cache_point","ttl":"1h"},)"
            R"({"kind":"image_url","url":"https://example.test/a.png"},)"
            R"({"kind":"file_url","url":"https://example.test/a.pdf","media_type":"application/pdf"},)"
            R"({"kind":"inline_binary","data":[0,255],"media_type":"image/png"},)"
            R"({"kind":"resource_ref","uri":"mcp://docs/1","media_type":"text/plain","resource_type":"doc",)"
            R"("resource_metadata":{"a":2,"b":1}},)"
            R"({"kind":"data_url","data_url":"data:text/plain;base64,aGk=","media_type":"text/plain"}])");
  EXPECT_TRUE(input_parts_from_agent_input(runtime::AgentInput{}).empty());
}

}  // namespace
}  // namespace quorvantis::agent::durable
