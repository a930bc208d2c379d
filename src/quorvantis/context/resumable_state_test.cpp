#include "quorvantis/context/resumable_state.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "quorvantis/context/context_testing.hpp"
#include "quorvantis/core/protocol.hpp"

namespace quorvantis::context {
namespace {

using base::Json;
using test_support::make_tool_return;

ResumableState read_text(std::string_view text) {
  auto state = base::from_json_text<ResumableState>(text);
  EXPECT_TRUE(state) << text << ": " << state.error().message;
  return state.value_or(ResumableState{});
}

std::string read_error(std::string_view text) {
  auto state = base::from_json_text<ResumableState>(text);
  return state ? std::string("(read)") : state.error().message;
}

TEST(ResumableState, DefaultWritesOnlyTheAgentId) {
  EXPECT_EQ(base::to_json_text(ResumableState{}), R"({"agent_id":"main"})");
  EXPECT_TRUE(is_default_started_at(ResumableState{}.started_at));
  EXPECT_FALSE(is_default_started_at(base::Timestamp{} + std::chrono::nanoseconds(1)));
}

TEST(ResumableState, WritesKeysInOrderLeavingDefaultsOut) {
  ResumableState s;
  s.agent_id = core::AgentId("a");
  s.run_id = core::RunId("run_1");
  s.conversation_id = core::ConversationId("conv_1");
  s.message_history.push_back(model::ModelResponse::text("hi"));
  s.steering_messages = {"go"};
  s.shell_env = {{"SECRET", "x"}};
  s.approval_required_tools = {"rm"};
  s.approval_required_mcp_servers = {"srv"};
  s.notes = {{"b", "2"}, {"a", "1"}};
  s.usage.tool_calls = 1;
  s.started_at = base::Timestamp{} + std::chrono::milliseconds(1500);
  s.metadata = {{"z", 1}, {"m", true}};
  EXPECT_EQ(base::to_json_text(s),
            R"({"agent_id":"a","run_id":"run_1","conversation_id":"conv_1",)"
            R"("message_history":[{"kind":"response","parts":[{"kind":"text","text":"hi"}],)"
            R"("usage":{"requests":0,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,)"
            R"("output_tokens":0,"total_tokens":0,"tool_calls":0}}],"steering_messages":["go"],)"
            R"("notes":{"a":"1","b":"2"},"usage":{"requests":0,"input_tokens":0,"cache_write_tokens":0,)"
            R"("cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":1},)"
            R"("started_at":"1970-01-01T00:00:01.500Z","metadata":{"m":true,"z":1}})");
}

TEST(ResumableState, WriteConditions) {
  struct Case {
    const char* name;
    void (*change)(ResumableState&);
    const char* json;
  };
  const Case cases[] = {
      {"empty user prompts are written", [](ResumableState& s) { s.user_prompts.emplace(); },
       R"({"agent_id":"main","user_prompts":[]})"},
      {"bus cursors alone are not written", [](ResumableState& s) { s.message_bus.subscribe("main"); },
       R"({"agent_id":"main"})"},
      {"default shell review is not the default security",
       [](ResumableState& s) { s.security.shell_review.emplace(); },
       R"({"agent_id":"main","security":{"shell_review":{"enabled":false,"on_needs_approval":"defer",)"
       R"("risk_threshold":"high"}}})"},
      {"trace metadata alone is written", [](ResumableState& s) { s.trace_snapshot.metadata["k"] = 1; },
       R"({"agent_id":"main","trace_snapshot":{"metadata":{"k":1}}})"},
      {"a nanosecond after the epoch is written",
       [](ResumableState& s) { s.started_at = base::Timestamp{} + std::chrono::nanoseconds(1); },
       R"({"agent_id":"main","started_at":"1970-01-01T00:00:00.000000001Z"})"},
      {"named state", [](ResumableState& s) { s.state.set("filters", Json::array()); },
       R"({"agent_id":"main","state":{"domains":{"filters":[]}}})"},
      {"empty named state is not written", [](ResumableState&) {}, R"({"agent_id":"main"})"},
      {"a changed model config", [](ResumableState& s) { s.model_config.context_window = 5; }, nullptr},
      {"a changed tool config", [](ResumableState& s) { s.tool_config.download_max_concurrency = 9; }, nullptr},
      {"a registered pattern alone leaves the tool config default",
       [](ResumableState& s) { s.tool_config.register_view_relaxed_text_patterns("o", {"*.log"}); },
       R"({"agent_id":"main"})"},
      {"extra", [](ResumableState& s) { s.extra["x"] = nullptr; }, R"({"agent_id":"main","extra":{"x":null}})"},
  };
  for (const Case& c : cases) {
    ResumableState s;
    c.change(s);
    const std::string text = base::to_json_text(s);
    if (c.json != nullptr) {
      EXPECT_EQ(text, c.json) << c.name;
    } else {
      EXPECT_NE(text, R"({"agent_id":"main"})") << c.name;
    }
  }
  ResumableState with_bus;
  with_bus.message_bus.subscribe("main");
  with_bus.message_bus.send(BusMessage::text("hi", "user"));
  EXPECT_TRUE(base::to_json(with_bus).contains("message_bus"));
}

TEST(ResumableState, OnlyAgentIdReadsAsDefaultStartedNow) {
  const auto before = base::system_clock()->now();
  ResumableState s = read_text(R"({"agent_id":"a"})");
  const auto after = base::system_clock()->now();
  EXPECT_GE(s.started_at, before);
  EXPECT_LE(s.started_at, after);
  ResumableState expected;
  expected.agent_id = core::AgentId("a");
  expected.started_at = s.started_at;
  EXPECT_EQ(s, expected);
}

TEST(ResumableState, ReaderTolerances) {
  struct Case {
    const char* json;
    const char* error;  // nullptr when the read succeeds
  };
  const Case cases[] = {
      {R"({})", "missing field `agent_id`"},
      {R"({"agent_id":null})", "invalid type: null, expected a string"},
      // No alternative key names.
      {R"({"agentId":"a"})", "missing field `agent_id`"},
      {R"({"agent_id":1})", "invalid type: integer `1`, expected a string"},
      {R"({"agent_id":"a","agent_id":"b"})", "duplicate field `agent_id`"},
      {R"("a")", "invalid type: string \"a\", expected struct ResumableState"},
      // null is absent for the optional members ...
      {R"({"agent_id":"a","run_id":null,"session_id":null,"parent_run_id":null,"parent_task_id":null,)"
       R"("conversation_id":null,"user_prompts":null,"previous_assistant_response_reference":null,)"
       R"("handoff_message":null})",
       nullptr},
      // ... and a type error for every other one.
      {R"({"agent_id":"a","message_history":null})", "invalid type: null, expected a sequence"},
      {R"({"agent_id":"a","shell_env":null})", "invalid type: null, expected a map"},
      {R"({"agent_id":"a","tasks":null})", "invalid type: null, expected a map"},
      {R"({"agent_id":"a","usage":null})", "invalid type: null, expected struct Usage"},
      {R"({"agent_id":"a","started_at":null})", "invalid type: null, expected an RFC 3339 timestamp"},
      {R"({"agent_id":"a","extra":null})", "invalid type: null, expected a map"},
      {R"({"agent_id":"a","steering_messages":"go"})", "invalid type: string \"go\", expected a sequence"},
      {R"({"agent_id":"a","deferred_tool_metadata":{"k":1}})", "invalid type: integer `1`, expected a map"},
      {R"({"agent_id":"a","message_history":[{"kind":"assistant"}]})",
       "unknown variant `assistant`, expected `request` or `response`"},
      {R"({"agent_id":"a","state":{}})", "missing field `domains`"},
      {R"({"agent_id":"a","unknown":{"anything":[1,2]},"notes":{"n":"t"}})", nullptr},
      {R"(["a"])", nullptr},
      {R"([])", "invalid length 0, expected struct ResumableState with 34 elements"},
  };
  for (const Case& c : cases) {
    const std::string got = read_error(c.json);
    if (c.error == nullptr) {
      EXPECT_EQ(got, "(read)") << c.json;
    } else {
      EXPECT_EQ(got, c.error) << c.json;
    }
  }
}

TEST(ResumableState, ArrayFormHoldsAllThirtyFourValues) {
  Json values = Json::array();
  values.push_back("a");
  for (int i = 1; i < 33; ++i) values.push_back(nullptr);
  values.push_back({{"x", 1}});
  // Nulls are only fine for the optional members; give the others their empty forms.
  const std::pair<int, Json> empties[] = {
      {6, Json::array()},  {7, Json::array()},  {8, Json::object()},  {11, Json::array()}, {13, Json::object()},
      {14, Json::object()}, {15, Json::object()}, {16, Json::array()}, {17, Json::array()},  {18, Json::object()},
      {19, Json::array()}, {20, Json::object()}, {21, Json::object()}, {22, Json::array()}, {23, Json::array()},
      {24, Json::object()}, {25, Json::object()}, {26, Json::object()}, {27, Json::object()},
      {28, "2026-01-02T03:04:05+01:00"}, {29, {{"domains", Json::object()}}}, {30, Json::object()},
      {31, Json::object()}, {32, Json::object()}};
  for (const auto& [index, value] : empties) values[index] = value;
  values[13] = {{"HOME", "/h"}};
  ASSERT_EQ(values.size(), 34u);
  ResumableState s = read_text(values.dump());
  EXPECT_EQ(s.agent_id.str(), "a");
  EXPECT_EQ(s.shell_env.at("HOME"), "/h");
  EXPECT_EQ(s.started_at, base::parse_rfc3339("2026-01-02T02:04:05Z"));
  EXPECT_EQ(s.extra.at("x"), 1);

  values.push_back(nullptr);
  EXPECT_EQ(read_error(values.dump()), "invalid length 35, expected fewer elements in array");
}

TEST(ResumableState, ReadOnlyMembersAreKeptButNeverWritten) {
  ResumableState s = read_text(
      R"({"agent_id":"a","shell_env":{"TOKEN":"t"},"approval_required_tools":["rm"],)"
      R"("approval_required_mcp_servers":["srv"],"started_at":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(s.shell_env.at("TOKEN"), "t");
  EXPECT_EQ(s.approval_required_tools, std::vector<std::string>{"rm"});
  EXPECT_EQ(s.approval_required_mcp_servers, std::vector<std::string>{"srv"});
  EXPECT_EQ(base::to_json_text(s), R"({"agent_id":"a","started_at":"2026-01-01T00:00:00Z"})");
}

TEST(ResumableState, UserPromptsEmptyListSurvivesNullDoesNot) {
  ResumableState empty = read_text(R"({"agent_id":"a","user_prompts":[]})");
  ASSERT_TRUE(empty.user_prompts);
  EXPECT_TRUE(empty.user_prompts->empty());
  ResumableState absent = read_text(R"({"agent_id":"a","user_prompts":null})");
  EXPECT_FALSE(absent.user_prompts);
}

TEST(ResumableState, BusWithOnlyCursorsReadsBackEmpty) {
  ResumableState s;
  s.message_bus.subscribe("main");
  s.message_bus.consumed_ids["main"] = {"gone"};
  ResumableState back = read_text(base::to_json_text(s));
  EXPECT_EQ(back.message_bus, MessageBus{});
}

TEST(ResumableState, RoundTripOfAPopulatedState) {
  ResumableState s;
  s.agent_id = core::AgentId("a");
  s.session_id = core::SessionId("session_1");
  s.parent_run_id = core::RunId("run_p");
  s.parent_task_id = "7";
  s.pending_tool_returns.push_back(make_tool_return("c", "t", "ok"));
  s.subagent_history["sub"].push_back(model::ModelResponse::text("sub says"));
  s.user_prompts = std::vector<model::ContentPart>{model::TextContent{"hello"}};
  s.previous_assistant_response_reference = "resp";
  s.handoff_message = "over to you";
  s.deferred_tool_metadata["c"] = {{"deferred", true}};
  s.agent_registry["a"] = AgentInfo("a", "Agent");
  s.auto_load_files = {"README.md"};
  s.tasks = {{"1", {{"id", "1"}}}};
  s.tool_search_loaded_tools = {"t"};
  s.tool_search_loaded_namespaces = {"ns"};
  usage::UsageSnapshotEntry entry;
  entry.agent_id = "a";
  entry.agent_name = "A";
  entry.model_id = "m";
  s.usage_snapshot_entries["a"] = entry;
  s.model_config.capabilities = {ModelCapability::vision};
  s.tool_config.google_search_cx = "cx";
  s.started_at = *base::parse_rfc3339("2026-03-04T05:06:07.123456789Z");
  s.message_bus.subscribe("a");
  s.message_bus.send(BusMessage::text("hi", "user"));
  s.trace_snapshot.trace_id = "trace";
  EXPECT_EQ(read_text(base::to_json_text(s)), s);
}

TEST(ResumableState, EnvelopeAndBareJsonReadAlike) {
  ResumableState s;
  s.agent_id = core::AgentId("a");
  s.started_at = *base::parse_rfc3339("2026-01-01T00:00:00Z");
  const std::string enveloped = core::to_versioned_json(s);
  EXPECT_EQ(enveloped, R"({"schema":"quorvantis.context.resumable_state","version":1,)"
                       R"("payload":{"agent_id":"a","started_at":"2026-01-01T00:00:00Z"}})");
  auto from_envelope = core::from_versioned_json<ResumableState>(enveloped);
  auto from_bare = core::from_versioned_json<ResumableState>(base::to_json_text(s));
  ASSERT_TRUE(from_envelope);
  ASSERT_TRUE(from_bare);
  EXPECT_EQ(*from_envelope, s);
  EXPECT_EQ(*from_bare, s);

  auto v2 = core::from_versioned_json<ResumableState>(
      R"({"schema":"quorvantis.context.resumable_state","version":2,"payload":{"agent_id":"a"}})");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().kind(), core::VersionedRecordError::Kind::UnsupportedVersion);
}

}  // namespace
}  // namespace quorvantis::context
