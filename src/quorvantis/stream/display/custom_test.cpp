#include "quorvantis/stream/display/custom.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvantis/stream/display/projection_testing.hpp"

namespace quorvantis::stream::custom {
namespace {

using base::Json;
using K = DisplayMessageKind;
using test_support::kContext;

const base::ManualClock kClock(*base::parse_rfc3339("2026-01-01T00:00:00Z"));

struct Case {
  std::string kind;
  Json payload;
  std::optional<K> display;  // none: no message
  std::string preview;
};

TEST(CustomEventProjection, KindAndPreviewTable) {
  const std::vector<Case> cases = {
      {"Context.Compaction-Started", {{"message_count", 42}}, K::compaction_started, "context compacting 42 messages"},
      {"compaction_started", {{"message_count", "42"}}, K::compaction_started, "context compacting 42 messages"},
      {"compaction_started", {{"message_count", -1}}, K::compaction_started, "context compaction started"},
      {"compaction_started", {{"message_count", 4.5}}, K::compaction_started, "context compaction started"},
      {"compact_complete", Json::object(), K::compaction_completed, "context compaction completed"},
      {"compaction_failed", {{"message", "boom"}}, K::compaction_failed, "context compaction failed: boom"},
      {"compaction_failure", Json::object(), K::compaction_failed, "context compaction failed"},
      {"handoff_started", {{"messages", 3}}, K::handoff_started, "summarizing progress (3 messages)"},
      {"summary_start", Json::object(), K::handoff_started, "handoff summary started"},
      {"summary_completed", Json::object(), K::handoff_completed, "handoff summary completed"},
      {"handoff_failure", {{"error", "x"}}, K::handoff_failed, "handoff summary failed: x"},
      {"steer_submitted", {{"prompt", "left"}}, K::steering_submitted, "steering submitted: left"},
      {"app_steering_ack", Json::object(), K::steering_received, "steering received"},
      {"steering_acknowledged", Json::object(), std::nullopt, ""},
      {"goal_iteration", {{"iteration", 2}, {"max_iterations", 5}}, K::goal_iteration, "goal iteration 2/5"},
      {"goal_iteration", Json::object(), K::goal_iteration, "goal iteration 0/0"},
      {"goal_completed", {{"reason", "done"}}, K::goal_completed, "goal completed: done"},
      {"model_transport_fallback", {{"message", "sse"}}, K::host_event, "sse"},
      {"model_transport_selected", {{"name", "ws"}}, K::host_event, "host event: ws"},
      {"tools_unavailable", {{"unavailable", {"a", "b"}}}, K::tools_unavailable, "tools unavailable: 2 tool(s)"},
      {"tools_unavailable", Json::object(), K::tools_unavailable, "tools unavailable"},
      {"tool_search_loaded", {{"loaded_tools", {"a"}}}, K::tool_search_loaded, "tool search loaded 1 tool(s), 0 namespace(s)"},
      {"tool_search_initialized", {{"loose_tools", {"a", "b"}}, {"namespaces", Json::object()}},
       K::tool_search_initialized, "tool search initialized: 2 tool(s), 0 namespace(s)"},
      {"tool_search_refreshed", {{"total_tools", 9}, {"loose_tools", {"a"}}, {"namespaces", {{"x", 1}}}},
       K::tool_search_refreshed, "tool search refreshed: 9 tool(s), 1 namespace(s)"},
      {"tool_search_invalidated", {{"removed_loaded_namespaces", {"n"}}}, K::tool_search_invalidated,
       "tool search invalidated 0 tool(s), 1 namespace(s)"},
      {"tool_search_failed", {{"message", "bad"}}, K::tool_search_failed, "tool search failed: bad"},
      {"tool_search_no_match", {{"query", "q"}}, K::tool_search_no_match, "tool search no match: q"},
      {"toolset_initialized", {{"name", "fs"}, {"tool_count", 7}}, K::toolset_initialized, "fs initialized: 7 tool(s)"},
      {"toolset_initialized", {{"toolset", "fs"}, {"error", "timeout"}}, K::toolset_initialized,
       "fs initialized: timeout"},
      {"toolset_initialized", Json::object(), K::toolset_initialized, "toolset initialized: 0 tool(s)"},
      {"toolset_unavailable", Json::object(), K::toolset_unavailable, "toolset unavailable: 0 tool(s)"},
      {"toolset_failed", {{"message", "m"}}, K::toolset_failed, "toolset failed: m"},
      {"toolset_refreshed", Json::object(), K::toolset_refreshed, "toolset refreshed: 0 tool(s)"},
      {"toolset_closed", Json::object(), K::toolset_closed, "toolset closed: 0 tool(s)"},
      {"approval_requested", {{"tool_name", " "}, {"name", "glob"}}, K::approval_requested,
       "approval requested: \" \""},
      {"approval_requested", {{"tool_name", nullptr}, {"name", "glob"}}, K::approval_requested,
       "approval requested: glob"},
      {"deferred_requested", {{"name", "job"}}, K::deferred_requested, "external tool execution requested: job"},
      {"approval_resolved", {{"decision", "approved"}}, K::approval_resolved, "approval resolved: approved"},
      {"deferred_failed", {{"tool_returns", 2}, {"denied", 1}}, K::hitl_resolved,
       "hitl resolved: 2 return(s), 0 approved, 1 denied, 0 deferred completed, 0 deferred failed, 0 deferred "
       "cancelled"},
      {"hitl_diagnostic", {{"error_kind", "stale"}, {"approval_id", "a1"}}, K::hitl_diagnostic,
       "hitl diagnostic: stale: a1"},
      {"hitl_resolution_failed", {{"message", "m"}}, K::hitl_diagnostic, "hitl diagnostic: error: m"},
      {"hitl_decision_diagnostic", Json::object(), K::hitl_diagnostic, "hitl diagnostic: error"},
      {"skills_scanned", {{"package_count", 2}, {"diagnostics", {1}}}, K::skills_scanned,
       "skills scanned: 2 package(s), 1 diagnostic(s)"},
      {"skill_activated", {{"name", "pdf"}}, K::skill_activated, "skill activated: pdf"},
      {"skills_reloaded", {{"packages", {1, 2, 3}}, {"changes", {1}}}, K::skills_reloaded,
       "skills reloaded: 3 package(s), 1 change(s), 0 diagnostic(s)"},
      {"subagent_started", {{"subagent_name", "critic"}}, K::subagent_started, "subagent started: critic"},
      {"subagent_completed", Json::object(), K::subagent_completed, "subagent completed"},
      {"subagent_failed", {{"name", "critic"}, {"metadata", {{"error", "timeout"}}}}, K::subagent_failed,
       "subagent failed: critic: timeout"},
      {"subagent_fail", {{"metadata", {{"error", " "}}}}, K::subagent_failed, "subagent failed: \" \""},
      {"task_snapshot", {{"tasks", {Json::object(), Json::object()}}}, K::task_snapshot, "task snapshot: 2 task(s)"},
      {"task_snapshot", Json::array({1, 2, 3}), K::task_snapshot, "task snapshot: 3 task(s)"},
      {"task_snapshot", {{"tasks", Json::object()}}, K::task_snapshot, "task snapshot"},
      {"task_created", {{"subject", "write"}}, K::task_event, "task event: write"},
      {"note_added", Json::object(), K::note_event, "note event"},
      {"file_written", {{"path", "/a"}}, K::file_event, "file event: /a"},
      {"media_read", {{"uri", "u"}}, K::media_event, "media event: u"},
      {"host_ping", Json::object(), K::host_event, "host event"},
      {"note", Json::object(), std::nullopt, ""},
      {"media", Json::object(), std::nullopt, ""},
      {"unknown_thing", Json::object(), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto messages = project_custom_event(kContext, 4, "r1", c.kind, c.payload, {}, kClock);
    if (!c.display) {
      EXPECT_TRUE(messages.empty()) << c.kind;
      continue;
    }
    ASSERT_EQ(messages.size(), 1u) << c.kind;
    EXPECT_EQ(messages[0].type, *c.display) << c.kind;
    EXPECT_EQ(messages[0].preview, c.preview) << c.kind;
  }
}

TEST(CustomEventProjection, MessageRules) {
  const auto message =
      project_custom_event(kContext, 9, "r7", "Skill.Activated", Json("raw"), {{"m", 1}}, kClock).at(0);
  EXPECT_EQ(base::to_json_text(message),
            R"({"schema":"quorvantis.display.v1","sequence":9,"session_id":"s1","run_id":"r7",)"
            R"("timestamp":"2026-01-01T00:00:00Z","type":"SKILL_ACTIVATED","payload":"raw","preview":"skill activated",)"
            R"("visibility":"public","metadata":{"m":1,"quorvantis_event_kind":"Skill.Activated"}})");
  const auto kept = project_custom_event(kContext, 1, "r1", "skill_activated", Json::object(),
                                         {{"quorvantis_event_kind", "mine"}}, kClock)
                        .at(0);
  EXPECT_EQ(kept.metadata.at("quorvantis_event_kind"), "mine");
}

TEST(CustomEventProjection, PayloadReaders) {
  struct U64 {
    Json value;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<U64> numbers = {
      {"+42", 42},        {"18446744073709551615", 18446744073709551615ULL}, {"18446744073709551616", std::nullopt},
      {-1, std::nullopt}, {4.5, std::nullopt},                               {" 42", std::nullopt},
      {true, std::nullopt}, {"+", std::nullopt},                             {7, 7},
  };
  for (const auto& c : numbers) {
    EXPECT_EQ(payload_u64(Json{{"n", c.value}}, {"n"}), c.expected) << c.value.dump();
  }
  EXPECT_EQ(payload_u64(Json{{"a", "x"}, {"b", 3}}, {"a", "b"}), 3u);
  EXPECT_EQ(payload_string(Json{{"s", ""}}, {"s"}), "\"\"");
  EXPECT_EQ(payload_string(Json{{"s", 3}}, {"s"}), "3");
  EXPECT_EQ(payload_string(Json{{"s", " x "}}, {"s"}), " x ");
  EXPECT_EQ(payload_string(Json::array(), {"s"}), std::nullopt);
  EXPECT_EQ(payload_count(Json{{"c", 5}}, "c"), 5u);
  EXPECT_EQ(payload_count(Json{{"c", "5"}}, "c"), std::nullopt);
  EXPECT_TRUE(custom_event_kind_matches("x_steering_ack", std::array<std::string_view, 1>{"steering_ack"}));
  EXPECT_FALSE(custom_event_kind_matches("xsteering_ack", std::array<std::string_view, 1>{"steering_ack"}));
}

}  // namespace
}  // namespace quorvantis::stream::custom
