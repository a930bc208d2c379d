#include "quorvantis/context/state_export.hpp"

#include <gtest/gtest.h>

#include "quorvantis/context/context_testing.hpp"
#include "quorvantis/core/protocol.hpp"

namespace quorvantis::context {
namespace {

using base::Json;
using test_support::at;
using test_support::make_tool_return;
using test_support::user_prompt;

// A context with every exported member set to something other than its default.
AgentContext populated(const std::shared_ptr<base::ManualClock>& clock) {
  AgentContext context(core::AgentId("agent"), clock);
  context.prepare_new_run();
  context.set_session_id(core::SessionId("session_1"));
  context.parent_run_id = core::RunId("run_parent");
  context.parent_task_id = "3";
  model::ModelRequest request;
  request.parts.push_back(user_prompt("hello"));
  context.message_history = {request, model::ModelResponse::text("hi")};
  context.pending_tool_returns.push_back(make_tool_return("c1", "t", "ok"));
  context.subagent_history["sub"] = {model::ModelResponse::text("sub")};
  context.user_prompts = std::vector<model::ContentPart>{model::TextContent{"hello"}};
  context.previous_assistant_response_reference = "resp_1";
  context.steering_messages = {"faster"};
  context.handoff_message = "done";
  context.tool_state.shell_env = {{"API_TOKEN", "secret"}};
  context.tool_state.deferred_tool_metadata["c2"] = {{"why", "later"}};
  context.tool_state.auto_load_files = {"notes.md"};
  context.tool_state.tasks.create("write", "the report");
  context.tool_state.tool_search_loaded_tools = {"search"};
  context.tool_state.tool_search_loaded_namespaces = {"web"};
  context.tool_state.named_marks = {"mark"};
  context.agent_registry["sub"] = AgentInfo("sub", "Sub").with_parent_agent_id("agent");
  context.usage.input_tokens = 10;
  context.update_usage_snapshot_entry("agent", "agent", "m", context.usage, std::nullopt, std::nullopt,
                                      "model_request");
  context.model_config.context_window = 1000;
  context.tool_config.grep_max_file_size = 1;
  context.security.shell_review.emplace();
  context.state.set("filters", {{"on", true}});
  context.notes.notes["todo"] = "call back";
  context.send_message(BusMessage::text("ping", "user"));
  context.trace_snapshot.trace_id = "trace_1";
  context.metadata["origin"] = "test";
  context.publish_event(core::AgentEvent("e", 1));
  context.dependencies.insert(std::string("dependency"));
  context.runtime.run_values["k"] = 1;
  context.compact_call_depth = 3;
  context.context_restored = true;
  context.finish_run();
  return context;
}

TEST(StateExport, CuratedExportKeepsOnlyTheAgentTreeAndTheAlwaysMembers) {
  auto clock = std::make_shared<base::ManualClock>(at(50));
  const AgentContext context = populated(clock);
  const ResumableState s = export_state(context);

  EXPECT_EQ(s.agent_id, context.agent_id);
  EXPECT_EQ(s.session_id, context.session_id);
  EXPECT_FALSE(s.run_id);
  EXPECT_FALSE(s.parent_run_id);
  EXPECT_FALSE(s.parent_task_id);
  EXPECT_FALSE(s.conversation_id);
  EXPECT_TRUE(s.message_history.empty());
  EXPECT_TRUE(s.pending_tool_returns.empty());
  EXPECT_EQ(s.subagent_history, context.subagent_history);
  EXPECT_EQ(s.agent_registry, context.agent_registry);
  EXPECT_EQ(s.user_prompts, context.user_prompts);
  EXPECT_EQ(s.previous_assistant_response_reference, context.previous_assistant_response_reference);
  EXPECT_EQ(s.steering_messages, context.steering_messages);
  EXPECT_EQ(s.handoff_message, context.handoff_message);
  EXPECT_TRUE(s.shell_env.empty());
  EXPECT_EQ(s.deferred_tool_metadata, context.tool_state.deferred_tool_metadata);
  EXPECT_EQ(s.auto_load_files, context.tool_state.auto_load_files);
  EXPECT_EQ(Json(s.tasks), context.tool_state.tasks.export_tasks());
  EXPECT_EQ(s.notes.at("todo"), "call back");
  EXPECT_EQ(s.tool_search_loaded_tools, context.tool_state.tool_search_loaded_tools);
  EXPECT_EQ(s.tool_search_loaded_namespaces, context.tool_state.tool_search_loaded_namespaces);
  EXPECT_TRUE(s.security.is_default());
  EXPECT_EQ(s.usage, usage::Usage{});
  EXPECT_TRUE(s.usage_snapshot_entries.empty());
  EXPECT_TRUE(s.model_config.is_default());
  EXPECT_TRUE(s.tool_config.is_default());
  EXPECT_EQ(s.started_at, base::Timestamp{});
  EXPECT_TRUE(s.state.domains.empty());
  EXPECT_EQ(s.message_bus, MessageBus{});
  EXPECT_EQ(s.trace_snapshot, core::TraceContext{});
  EXPECT_TRUE(s.metadata.empty());
  EXPECT_TRUE(s.extra.empty());

  // Imported directly it starts at the epoch; through JSON the key is left out and reads as now.
  EXPECT_EQ(from_state(s, clock).started_at, base::Timestamp{});
  auto through_json = base::from_json_text<ResumableState>(base::to_json_text(s));
  ASSERT_TRUE(through_json);
  EXPECT_GT(through_json->started_at, at(50));
  AgentContext imported = from_state(s, clock);
  clock->set(at(60));
  imported.prepare_new_run();
  EXPECT_EQ(imported.started_at, at(60));
}

TEST(StateExport, ExportOptionsSelectTheirSections) {
  auto clock = std::make_shared<base::ManualClock>(at(50));
  const AgentContext context = populated(clock);
  const ResumableState usage_only = export_state_with_options(context, {.include_usage_snapshot = true});
  EXPECT_EQ(usage_only.usage_snapshot_entries, context.usage_snapshot_entries);
  EXPECT_TRUE(usage_only.agent_registry.empty());
  EXPECT_TRUE(usage_only.subagent_history.empty());
  EXPECT_TRUE(usage_only.message_history.empty());
  const ResumableState run_only = export_state_with_options(context, {.include_run_state = true});
  EXPECT_EQ(run_only.message_history, context.message_history);
  EXPECT_TRUE(run_only.agent_registry.empty());
  EXPECT_TRUE(run_only.usage_snapshot_entries.empty());
}

TEST(StateExport, FullExportThroughTheEnvelopeGivesBackAnEqualContext) {
  auto clock = std::make_shared<base::ManualClock>(at(50));
  const AgentContext context = populated(clock);
  const ResumableState exported = export_full_state(context);
  EXPECT_TRUE(exported.shell_env.empty());

  const std::string text = core::to_versioned_json(exported);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  auto read = core::from_versioned_json<ResumableState>(text);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, exported);

  const AgentContext imported = from_state(std::move(*read), clock);
  EXPECT_EQ(export_full_state(imported), exported);
  EXPECT_EQ(imported.run_id, context.run_id);
  EXPECT_EQ(imported.conversation_id, context.conversation_id);
  EXPECT_EQ(imported.message_history, context.message_history);
  EXPECT_EQ(imported.usage, context.usage);
  EXPECT_EQ(imported.model_config, context.model_config);
  EXPECT_EQ(imported.tool_config, context.tool_config);
  EXPECT_EQ(imported.tool_state.tasks, context.tool_state.tasks);
  EXPECT_EQ(imported.notes, context.notes);
  EXPECT_EQ(imported.state, context.state);
  EXPECT_EQ(imported.message_bus, context.message_bus);
  EXPECT_EQ(imported.started_at, context.started_at);

  // What no state holds comes back as a new context has it.
  EXPECT_TRUE(imported.events.events.empty());
  EXPECT_EQ(imported.dependencies.size(), 0u);
  EXPECT_FALSE(imported.finished_at);
  EXPECT_TRUE(imported.tool_state.named_marks.empty());
  EXPECT_TRUE(imported.tool_state.shell_env.empty());
  EXPECT_TRUE(imported.runtime.run_values.empty());
  EXPECT_FALSE(imported.runtime.run_active);
  EXPECT_TRUE(imported.runtime.run_toolsets_closed);
  EXPECT_EQ(imported.compact_call_depth, 0u);
  EXPECT_FALSE(imported.context_restored);
}

TEST(StateExport, ExportProjectsGeometryBoundMedia) {
  AgentContext context;
  model::ToolReturnPart tool_return = make_tool_return("c", "view", "img");
  tool_return.private_metadata = {{"quorvantis_geometry_bound_immutable_media", true},
                                  {"quorvantis_tool_return_content_parts", Json::array()}};
  context.pending_tool_returns = {tool_return};
  const ResumableState s = export_full_state(context);
  EXPECT_FALSE(s.pending_tool_returns[0].private_metadata.contains("quorvantis_tool_return_content_parts"));
  EXPECT_TRUE(context.pending_tool_returns[0].private_metadata.contains("quorvantis_tool_return_content_parts"));
}

// The export shares the conversation with the context; only a history with media to drop is copied.
TEST(StateExport, ExportSharesTheHistoryUnlessMediaMustBeDropped) {
  AgentContext context;
  model::ModelRequest request;
  request.parts.push_back(user_prompt("hello"));
  context.message_history = {request, model::ModelResponse::text("hi")};
  context.subagent_history["sub"] = {model::ModelResponse::text("sub")};
  const ResumableState shared = export_full_state(context);
  EXPECT_EQ(shared.message_history.data(), context.message_history.data());
  EXPECT_EQ(shared.subagent_history.at("sub").data(), context.subagent_history.at("sub").data());

  model::ToolReturnPart tool_return = make_tool_return("c", "view", "img");
  tool_return.private_metadata = {{"quorvantis_geometry_bound_immutable_media", true},
                                  {"quorvantis_tool_return_content_parts", Json::array()}};
  model::ModelRequest with_media;
  with_media.parts.push_back(tool_return);
  context.message_history.push_back(with_media);
  const ResumableState projected = export_full_state(context);
  EXPECT_NE(projected.message_history.data(), context.message_history.data());
  const auto& kept = std::get<model::ToolReturnPart>(std::get<model::ModelRequest>(context.message_history[2]).parts[0]);
  const auto& dropped =
      std::get<model::ToolReturnPart>(std::get<model::ModelRequest>(projected.message_history[2]).parts[0]);
  EXPECT_TRUE(kept.private_metadata.contains("quorvantis_tool_return_content_parts"));
  EXPECT_FALSE(dropped.private_metadata.contains("quorvantis_tool_return_content_parts"));
}

TEST(StateExport, ImportFillsWhatTheStateLacks) {
  ResumableState s;
  s.agent_id = core::AgentId("lonely");
  s.shell_env = {{"PATH", "/bin"}};
  s.approval_required_tools = {"rm"};
  s.extra["x"] = 1;
  s.tasks = {{"1", {{"id", "1"}, {"subject", "s"}, {"description", "d"}}}, {"bad", "not a task"}};
  s.message_bus.subscribe("someone else");
  const AgentContext context = from_state(s);

  ASSERT_EQ(context.agent_registry.size(), 1u);
  EXPECT_EQ(context.agent_registry.at("lonely"), AgentInfo("lonely", "lonely"));
  EXPECT_TRUE(context.conversation_id.str().starts_with("conv_"));
  EXPECT_EQ(context.tool_state.shell_env.at("PATH"), "/bin");
  ASSERT_EQ(context.tool_state.tasks.tasks().size(), 1u);
  EXPECT_EQ(context.tool_state.tasks.tasks().begin()->second.subject, "s");
  // The bus is the state's: the agent is subscribed again at its next run.
  EXPECT_FALSE(context.message_bus.is_subscribed("lonely"));
  EXPECT_TRUE(context.message_bus.is_subscribed("someone else"));
}

}  // namespace
}  // namespace quorvantis::context
