#include "quorvantis/context/agent_context.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/record.hpp"
#include "quorvantis/context/context_testing.hpp"

namespace quorvantis::context {
namespace {

using base::Json;
using test_support::at;
using test_support::kMax;

usage::Usage tokens(std::uint64_t input, std::uint64_t output) {
  usage::Usage u;
  u.requests = 1;
  u.input_tokens = input;
  u.output_tokens = output;
  u.total_tokens = input + output;
  return u;
}

TEST(AgentContext, DefaultIsMainRegisteredAndSubscribed) {
  auto clock = std::make_shared<base::ManualClock>(at(100));
  AgentContext context(core::AgentId(), clock);
  EXPECT_EQ(context.agent_id.str(), "main");
  ASSERT_EQ(context.agent_registry.size(), 1u);
  EXPECT_EQ(context.agent_registry.at("main"), AgentInfo("main", "main"));
  EXPECT_TRUE(context.message_bus.is_subscribed("main"));
  EXPECT_TRUE(context.conversation_id.str().starts_with("conv_"));
  EXPECT_EQ(context.started_at, at(100));
  EXPECT_FALSE(context.run_id);
  EXPECT_FALSE(context.finished_at);
  EXPECT_EQ(context.runtime.context_block_tags, (std::vector<std::string>{"runtime-context", "environment-context"}));
  EXPECT_TRUE(context.runtime.run_toolsets_closed);
  EXPECT_FALSE(context.runtime.run_active);
  EXPECT_EQ(context.runtime.tool_id_wrapper.prefix, "qv-tool-");
  EXPECT_EQ(AgentContext().agent_id.str(), "main");
}

TEST(AgentContext, RunBracketing) {
  auto clock = std::make_shared<base::ManualClock>(at(1));
  AgentContext context(core::AgentId("agent"), clock);
  context.message_history.emplace_back(std::in_place_type<model::ModelResponse>, model::ModelResponse::text("kept"));
  context.previous_assistant_response_reference = "resp_1";
  context.tool_state.deferred_tool_metadata["call"] = {{"a", 1}};
  context.runtime.run_scoped_names = {"x"};
  context.runtime.run_counter = 5;
  context.runtime.run_marker = true;
  context.compact_call_depth = 2;
  context.context_restored = true;
  context.runtime.detailed_context_on_tool_turns = true;
  context.message_bus.unsubscribe("agent");

  clock->set(at(2));
  context.prepare_new_run();
  const std::string wrapped = context.runtime.tool_id_wrapper.upsert_tool_call_id("call_abc");
  EXPECT_EQ(context.runtime.tool_id_wrapper.upsert_tool_call_id("call_abc"), wrapped);
  const auto first_run = context.run_id;
  ASSERT_TRUE(first_run);
  EXPECT_TRUE(first_run->str().starts_with("run_"));
  EXPECT_EQ(context.started_at, at(2));
  EXPECT_TRUE(context.runtime.run_active);
  EXPECT_FALSE(context.runtime.run_toolsets_closed);
  EXPECT_FALSE(context.runtime.run_marker);
  EXPECT_EQ(context.runtime.run_counter, 0u);
  EXPECT_EQ(context.compact_call_depth, 0u);
  EXPECT_FALSE(context.context_restored);
  EXPECT_TRUE(context.runtime.run_scoped_names.empty());
  EXPECT_FALSE(context.runtime.detailed_context_on_tool_turns);
  EXPECT_TRUE(context.tool_state.deferred_tool_metadata.empty());
  EXPECT_FALSE(context.previous_assistant_response_reference);
  EXPECT_TRUE(context.message_bus.is_subscribed("agent"));
  EXPECT_EQ(context.message_history.size(), 1u);

  clock->set(at(3));
  context.finish_run();
  EXPECT_EQ(context.finished_at, at(3));
  EXPECT_FALSE(context.runtime.run_active);

  context.prepare_new_run();
  EXPECT_NE(context.run_id, first_run);
  EXPECT_FALSE(context.finished_at);
  EXPECT_TRUE(context.runtime.tool_id_wrapper.id_map.empty());
  EXPECT_NE(context.runtime.tool_id_wrapper.upsert_tool_call_id("call_abc"), wrapped);
}

TEST(AgentContext, NewRunKeepsSnapshotEntriesOnlyForSubagents) {
  struct Case {
    const char* name;
    bool parent_run;
    bool parent_agent_metadata;
    bool keeps;
  };
  for (const Case& c : {Case{"top level", false, false, false}, Case{"parent run", true, false, true},
                        Case{"parent agent metadata", false, true, true}}) {
    AgentContext context(core::AgentId("a"));
    if (c.parent_run) context.parent_run_id = core::RunId("run_parent");
    if (c.parent_agent_metadata) context.metadata["parent_agent_id"] = "boss";
    context.update_usage_snapshot_entry("a", "a", "m", tokens(1, 1), std::nullopt, std::nullopt, "model_request");
    context.prepare_new_run();
    EXPECT_EQ(context.usage_snapshot_entries.size(), c.keeps ? 1u : 0u) << c.name;
  }
}

TEST(AgentContext, AddUsageSaturates) {
  AgentContext context;
  context.usage.output_tokens = kMax - 1;
  context.add_usage(tokens(5, 2));
  context.add_usage(tokens(5, 2));
  EXPECT_EQ(context.usage.output_tokens, kMax);
  EXPECT_EQ(context.usage.input_tokens, 10u);
  EXPECT_EQ(context.usage.requests, 2u);
}

TEST(AgentContext, MergeToolConfigReplacesAndCarriesRegistrations) {
  AgentContext context;
  context.tool_config.grep_max_file_size = 1;
  context.tool_config.register_view_relaxed_text_patterns("skills", {"*.md"});
  context.tool_config.register_view_relaxed_text_patterns("mine", {"old"});

  ToolConfig incoming;
  incoming.download_max_concurrency = 0;
  incoming.register_view_relaxed_text_patterns("mine", {"new"});
  context.merge_tool_config(incoming);

  EXPECT_EQ(context.tool_config.download_max_concurrency, 1u);
  EXPECT_EQ(context.tool_config.grep_max_file_size, ToolConfig{}.grep_max_file_size);
  EXPECT_EQ(context.tool_config.relaxed_pattern_registry,
            (decltype(ToolConfig::relaxed_pattern_registry){{"mine", {"new"}}, {"skills", {"*.md"}}}));
}

TEST(AgentContext, MergeModelConfigOverlays) {
  AgentContext context;
  context.model_config.context_window = 1000;
  ModelConfig incoming;
  incoming.max_images = 3;
  context.merge_model_config(incoming);
  EXPECT_EQ(context.model_config.context_window, 1000u);
  EXPECT_EQ(context.model_config.max_images, 3u);
}

TEST(AgentContext, UsageSnapshotAggregatesByAgentAndModel) {
  AgentContext context(core::AgentId("main"));
  context.run_id = core::RunId("run_1");
  // Keys sort as k1 < k2 < k3, but agent ids reorder them: "helper" before "main".
  context.update_usage_snapshot_entry("main", "Main", "a", tokens(10, 1), std::nullopt, "u1", "model_request", "k1");
  context.update_usage_snapshot_entry("main", "Main", "b", tokens(20, 2), usage::PricingEstimate{7}, "u1",
                                      "model_request", "k2");
  const auto snapshot = context.update_usage_snapshot_entry("helper", "Helper", "a", tokens(1, 1),
                                                            usage::PricingEstimate{5}, std::nullopt, "tool", "k3");

  EXPECT_EQ(snapshot.run_id, "run_1");
  EXPECT_FALSE(snapshot.latest_usage);
  ASSERT_EQ(snapshot.entries.size(), 3u);
  EXPECT_EQ(snapshot.entries[0].agent_id, "helper");
  EXPECT_EQ(snapshot.entries[1].model_id, "a");
  EXPECT_EQ(snapshot.entries[2].model_id, "b");
  EXPECT_EQ(snapshot.total_usage.input_tokens, 31u);
  EXPECT_EQ(snapshot.estimate_pricing, usage::PricingEstimate{12});

  const auto& main = snapshot.agent_usages.at("main");
  EXPECT_EQ(main.agent_name, "Main");
  EXPECT_EQ(main.model_id, "multiple");
  EXPECT_EQ(main.usage.input_tokens, 30u);
  EXPECT_EQ(main.usage_id, "u1");
  EXPECT_EQ(main.estimate_pricing, usage::PricingEstimate{7});
  const auto& helper = snapshot.agent_usages.at("helper");
  EXPECT_EQ(helper.source, "tool");
  EXPECT_EQ(helper.estimate_pricing, usage::PricingEstimate{5});

  EXPECT_EQ(snapshot.model_usages.at("a").input_tokens, 11u);
  EXPECT_EQ(snapshot.model_usages.at("b").input_tokens, 20u);
  EXPECT_EQ(snapshot.model_estimate_pricing,
            (std::map<std::string, usage::PricingEstimate>{{"a", {5}}, {"b", {7}}}));

  // The same key replaces the entry; the agent id is the key by default.
  context.update_usage_snapshot_entry("main", "Main", "a", tokens(1, 0), std::nullopt, "u2", "model_request", "k2");
  const auto replaced = context.build_usage_snapshot();
  EXPECT_EQ(replaced.agent_usages.at("main").model_id, "a");
  EXPECT_FALSE(replaced.agent_usages.at("main").usage_id);
  EXPECT_FALSE(replaced.agent_usages.at("main").estimate_pricing);
  context.update_usage_snapshot_entry("solo", "Solo", "a", tokens(1, 0), std::nullopt, std::nullopt, "x");
  EXPECT_TRUE(context.usage_snapshot_entries.contains("solo"));
}

TEST(AgentContext, UsageSnapshotRunIdAndEmptyCase) {
  AgentContext context;
  const auto empty = context.build_usage_snapshot();
  EXPECT_EQ(base::to_json_text(empty), R"({"run_id":"","total_usage":{"requests":0,"input_tokens":0,)"
                                       R"("cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,)"
                                       R"("total_tokens":0,"tool_calls":0}})");
  context.run_id = core::RunId("run_child");
  EXPECT_EQ(context.build_usage_snapshot().run_id, "run_child");
  context.parent_run_id = core::RunId("run_parent");
  EXPECT_EQ(context.build_usage_snapshot().run_id, "run_parent");
}

TEST(AgentContext, UsageSnapshotSumsSaturate) {
  AgentContext context;
  context.update_usage_snapshot_entry("a", "a", "m", tokens(kMax, 0), usage::PricingEstimate{kMax}, std::nullopt,
                                      "s", "1");
  const auto snapshot = context.update_usage_snapshot_entry("a", "a", "m", tokens(1, 0), usage::PricingEstimate{1},
                                                            std::nullopt, "s", "2");
  EXPECT_EQ(snapshot.total_usage.input_tokens, kMax);
  EXPECT_EQ(snapshot.estimate_pricing, usage::PricingEstimate{kMax});
  EXPECT_EQ(snapshot.agent_usages.at("a").estimate_pricing, usage::PricingEstimate{kMax});
  EXPECT_EQ(snapshot.model_estimate_pricing.at("m"), usage::PricingEstimate{kMax});
}

TEST(AgentContext, EventsBusAndToolSearch) {
  AgentContext context(core::AgentId("me"));
  context.tool_state.tasks.create("second", "");
  context.tool_state.tasks.create("first", "");
  context.publish_event(core::AgentEvent("custom", 1));
  context.publish_task_snapshot_event();
  ASSERT_EQ(context.events.events.size(), 2u);
  const auto& snapshot = context.events.events[1];
  EXPECT_EQ(snapshot->kind, "task_snapshot");
  EXPECT_TRUE(snapshot->metadata.empty());
  ASSERT_EQ(snapshot->payload["tasks"].size(), 2u);
  EXPECT_EQ(snapshot->payload["tasks"][0]["id"], "1");

  context.send_message(BusMessage::text("hello", "user"));
  context.send_message(BusMessage::text("for other", "user").with_target("other"));
  const auto mine = context.consume_messages_for("me");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].content, "hello");
  EXPECT_TRUE(context.consume_messages_for("me").empty());

  context.tool_state.tool_search_loaded_tools = {"t"};
  context.tool_state.tool_search_loaded_namespaces = {"ns"};
  EXPECT_EQ(context.tool_search_state(), (ToolSearchState{{"t"}, {"ns"}}));
}

TEST(AgentContext, CloneIsDeep) {
  AgentContext original(core::AgentId("a"));
  original.message_history.emplace_back(std::in_place_type<model::ModelResponse>, model::ModelResponse::text("one"));
  original.tool_state.tasks.create("task", "");
  AgentContext copy = original;
  copy.message_history.emplace_back(std::in_place_type<model::ModelResponse>, model::ModelResponse::text("two"));
  copy.tool_state.tasks.create("task", "");
  copy.message_bus.subscribe("b");
  EXPECT_EQ(original.message_history.size(), 1u);
  EXPECT_EQ(original.tool_state.tasks.tasks().size(), 1u);
  EXPECT_FALSE(original.message_bus.is_subscribed("b"));
}

TEST(AgentContext, CopiesShareTheUserPromptAndChangeOnlyTheirOwn) {
  AgentContext context;
  context.user_prompts = std::vector<model::ContentPart>{model::TextContent{"the task"}};
  AgentContext copy = context;
  ASSERT_TRUE(copy.user_prompts);
  EXPECT_TRUE(copy.user_prompts->shares(*context.user_prompts));
  copy.user_prompts->mutate().push_back(model::TextContent{"more"});
  EXPECT_EQ(*context.user_prompts, (std::vector<model::ContentPart>{model::TextContent{"the task"}}));
  EXPECT_EQ(copy.user_prompts->size(), 2u);
}

}  // namespace
}  // namespace quorvantis::context
