#include "quorvantis/context/context_handle.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "quorvantis/context/context_testing.hpp"

namespace quorvantis::context {
namespace {

using test_support::kMax;

const std::string kHandoff(kHandoffCapability);
const std::string kTasks(kTasksCapability);
const std::string kToolSearch(kToolSearchCapability);
const std::string kUsage(kUsageCapability);

std::size_t task_snapshot_events(const AgentContext& context) {
  return static_cast<std::size_t>(std::count_if(context.events.events.begin(), context.events.events.end(),
                                                [](const auto& event) { return event->kind == "task_snapshot"; }));
}

// Handles made from `context`, with every handle changed by a tool.
ContextMutationHandles changed_handles(const AgentContext& context) {
  ContextMutationHandles handles = ContextMutationHandles::from_context(context);
  handles.handoff.set_handoff("continue with step 2", {"notes.md"});
  handles.tasks.update([](TaskManager& tasks) { return tasks.create("New task", "made by a tool"); });
  handles.usage.add_usage(usage::Usage{.requests = 1, .total_tokens = 10});
  handles.tool_search.record_loaded(std::vector<std::string>{"web_fetch"}, std::vector<std::string>{"web"});
  handles.tool_search.publish_event(core::AgentEvent("tool_loaded", "web_fetch"));
  return handles;
}

TEST(AgentContextHandle, SnapshotReplaceAndUpdateShareOneContext) {
  AgentContextHandle handle{AgentContext()};
  AgentContextHandle other = handle;

  other.update([](AgentContext& context) { context.metadata.insert_or_assign("k", base::Json(1)); });
  AgentContext copy = handle.snapshot();
  EXPECT_EQ(copy.metadata.at("k"), base::Json(1));

  copy.notes.notes["mine"] = "x";
  EXPECT_TRUE(handle.snapshot().notes.notes.empty());

  // A change made between snapshot and replace is lost: replace swaps the whole content.
  other.update([](AgentContext& context) { context.notes.notes["lost"] = "y"; });
  handle.replace(copy);
  EXPECT_EQ(other.snapshot().notes.notes, (std::map<std::string, std::string, std::less<>>{{"mine", "x"}}));

  int size = handle.update([](AgentContext& context) { return static_cast<int>(context.notes.notes.size()); });
  EXPECT_EQ(size, 1);
}

TEST(AgentContextHandle, AFailingUpdateLeavesTheHandleUsable) {
  AgentContextHandle handle{AgentContext()};
  EXPECT_THROW(handle.update([](AgentContext&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  handle.update([](AgentContext& context) { context.notes.notes["after"] = "ok"; });
  EXPECT_EQ(handle.snapshot().notes.notes.at("after"), "ok");
}

TEST(ContextMutationHandles, OnlyGrantedHandlesReachTheToolAndWriteBack) {
  struct Case {
    std::set<std::string> granted;
    bool handoff, tasks, tool_search, usage;
  };
  const Case cases[] = {
      {{}, false, false, false, false},
      {{kTasks}, false, true, false, false},
      {{kHandoff, kUsage}, true, false, false, true},
      {{kHandoff, kTasks, kToolSearch, kUsage}, true, true, true, true},
      {{"quorvantis.context.Tasks", "quorvantis.context.tasks ", "quorvantis.context", "tasks"},
       false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.granted));
    AgentContext context;
    ContextMutationHandles handles = changed_handles(context);

    DependencyStore store;
    handles.insert_grants(store, c.granted);
    EXPECT_EQ(store.get<ContextHandoffHandle>() != nullptr, c.handoff);
    EXPECT_EQ(store.get<TaskContextHandle>() != nullptr, c.tasks);
    EXPECT_EQ(store.get<ToolSearchContextHandle>() != nullptr, c.tool_search);
    EXPECT_EQ(store.get<UsageContextHandle>() != nullptr, c.usage);

    handles.apply_to(context, c.granted);
    EXPECT_EQ(context.handoff_message.has_value(), c.handoff);
    EXPECT_EQ(context.tool_state.auto_load_files.size(), c.handoff ? 1u : 0u);
    EXPECT_EQ(context.tool_state.tasks.tasks().size(), c.tasks ? 1u : 0u);
    EXPECT_EQ(task_snapshot_events(context), c.tasks ? 1u : 0u);
    EXPECT_EQ(context.tool_state.tool_search_loaded_tools.size(), c.tool_search ? 1u : 0u);
    EXPECT_EQ(context.usage.total_tokens, c.usage ? 10u : 0u);
  }
}

TEST(ContextMutationHandles, AHandleInTheStoreIsTheSameHandle) {
  AgentContext context;
  ContextMutationHandles handles = ContextMutationHandles::from_context(context);
  DependencyStore store;
  handles.insert_grants(store, {kUsage});
  store.get<UsageContextHandle>()->add_usage(usage::Usage{.tool_calls = 2});
  handles.apply_to(context, {kUsage});
  EXPECT_EQ(context.usage.tool_calls, 2u);
}

TEST(ContextMutationHandles, HandlesAreFiledUnderTheirTypeKeys) {
  AgentContext context;
  DependencyStore store;
  ContextMutationHandles::from_context(context).insert_grants(store, {kHandoff, kTasks, kToolSearch, kUsage});
  store.insert(AgentContextHandle(context));
  for (const char* key : {"quorvantis_context::context_handle::AgentContextHandle",
                          "quorvantis_context::context_handle::ContextHandoffHandle",
                          "quorvantis_context::context_handle::TaskContextHandle",
                          "quorvantis_context::context_handle::ToolSearchContextHandle",
                          "quorvantis_context::context_handle::UsageContextHandle"}) {
    EXPECT_TRUE(store.contains(key)) << key;
  }
  EXPECT_EQ(store.size(), 5u);
}

TEST(ContextMutationHandles, InterleavedWriteBacksKeepEveryCallsChanges) {
  AgentContext context;
  context.usage.input_tokens = 100;
  context.tool_state.tasks.create("one", "");
  context.tool_state.tasks.create("two", "");
  const std::set<std::string> all{kHandoff, kTasks, kToolSearch, kUsage};

  // Two calls made from the same context, running side by side.
  ContextMutationHandles first = ContextMutationHandles::from_context(context);
  ContextMutationHandles second = ContextMutationHandles::from_context(context);
  first.usage.add_usage(usage::Usage{.input_tokens = 5, .tool_calls = 1});
  second.usage.add_usage(usage::Usage{.input_tokens = 7, .tool_calls = 1});
  first.tasks.update([](TaskManager& tasks) { tasks.update("1", TaskUpdate{.status = TaskStatus::completed}); });
  second.tasks.update([](TaskManager& tasks) { tasks.update("2", TaskUpdate{.owner = std::optional<std::string>("me")}); });
  first.tool_search.record_loaded(std::vector<std::string>{"a"}, std::vector<std::string>{});
  second.tool_search.record_loaded(std::vector<std::string>{"b"}, std::vector<std::string>{});
  first.tool_search.publish_event(core::AgentEvent("loaded", "a"));
  second.tool_search.publish_event(core::AgentEvent("loaded", "b"));
  first.handoff.set_handoff("from first", {"a.md"});

  first.apply_to(context, all);
  second.apply_to(context, all);

  EXPECT_EQ(context.usage.input_tokens, 112u);
  EXPECT_EQ(context.usage.tool_calls, 2u);
  EXPECT_EQ(context.tool_state.tasks.get("1")->status, TaskStatus::completed);
  EXPECT_EQ(context.tool_state.tasks.get("2")->owner, "me");
  EXPECT_EQ(context.tool_state.tool_search_loaded_tools, (std::vector<std::string>{"a", "b"}));
  // The second call set no handoff, so it does not undo the first's.
  EXPECT_EQ(context.handoff_message, "from first");
  EXPECT_EQ(context.tool_state.auto_load_files, std::vector<std::string>{"a.md"});
  std::vector<std::string> kinds;
  for (const auto& event : context.events.events) kinds.push_back(event->kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"task_snapshot", "loaded", "task_snapshot", "loaded"}));
}

TEST(ContextMutationHandles, SequentialWriteBackReplacesLikeACopy) {
  AgentContext context;
  context.handoff_message = "old";
  context.tool_state.auto_load_files = {"a.md"};
  context.tool_state.tool_search_loaded_tools = {"x"};
  ContextMutationHandles handles = ContextMutationHandles::from_context(context);
  handles.handoff.set_handoff("new", {"b.md", "a.md", "b.md", ""});
  handles.tool_search.record_loaded(std::vector<std::string>{"y", "x", "y"}, std::set<std::string>{"ns2", "ns1"});
  handles.apply_to(context, {kHandoff, kToolSearch});

  EXPECT_EQ(context.handoff_message, "new");
  EXPECT_EQ(context.tool_state.auto_load_files, (std::vector<std::string>{"a.md", "b.md", ""}));
  EXPECT_EQ(context.tool_state.tool_search_loaded_tools, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(context.tool_state.tool_search_loaded_namespaces, (std::vector<std::string>{"ns1", "ns2"}));
  EXPECT_EQ(handles.tool_search.state(), (ToolSearchState{{"x", "y"}, {"ns1", "ns2"}}));
}

TEST(TaskContextHandle, WriteBackRekeysAndAlwaysPublishesASnapshot) {
  AgentContext context;
  context.tool_state.tasks = TaskManager::from_exported(
      base::Json{{"#3", {{"id", "3"}, {"subject", "imported"}, {"description", ""}}}});
  TaskContextHandle handle = TaskContextHandle::from_context(context);
  EXPECT_EQ(handle.snapshot().size(), 1u);

  handle.apply_to(context);
  EXPECT_EQ(context.tool_state.tasks.get("#3"), nullptr);
  ASSERT_NE(context.tool_state.tasks.get("3"), nullptr);
  ASSERT_EQ(context.events.events.size(), 1u);
  EXPECT_EQ(context.events.events[0]->kind, "task_snapshot");
  EXPECT_EQ(context.events.events[0]->payload["tasks"][0]["id"], "3");
}

TEST(TaskContextHandle, AValueThatOnlyChangedItsNumberKindIsWrittenBack) {
  AgentContext context;
  const Task created = context.tool_state.tasks.create("count", "", std::nullopt, base::JsonObject{{"n", 1}});
  const TaskManager before = context.tool_state.tasks;
  TaskContextHandle handle = TaskContextHandle::from_context(context);
  handle.update([&](TaskManager& tasks) { tasks.tasks().at(created.id).metadata["n"] = 1.0; });

  handle.apply_to(context);
  const Task* task = context.tool_state.tasks.get(created.id);
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(task->metadata.at("n").is_number_float());
  EXPECT_FALSE(context.tool_state.tasks == before);
}

// "id subject blocked_by=[..] blocks=[..] owner" per task in list order, with each key checked.
std::vector<std::string> task_lines(const AgentContext& context) {
  std::vector<std::string> lines;
  for (const auto& [key, task] : context.tool_state.tasks.tasks()) EXPECT_EQ(key, task.id);
  for (const Task& task : context.tool_state.tasks.list_all()) {
    std::string line = task.id + " " + task.subject + " blocked_by=[";
    for (const auto& id : task.blocked_by) line += id + (&id == &task.blocked_by.back() ? "" : ",");
    line += "] blocks=[";
    for (const auto& id : task.blocks) line += id + (&id == &task.blocks.back() ? "" : ",");
    line += "] " + task.owner.value_or("-");
    lines.push_back(std::move(line));
  }
  return lines;
}

TEST(TaskContextHandle, ParallelCreatingWriteBacksKeepEveryTask) {
  struct Case {
    bool first_applies_first;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {true,
       {"1 one blocked_by=[] blocks=[2,3] me", "2 A blocked_by=[1] blocks=[] -",
        "3 B blocked_by=[1] blocks=[4] -", "4 C blocked_by=[3] blocks=[] -"}},
      {false,
       {"1 one blocked_by=[] blocks=[2,4] me", "2 B blocked_by=[1] blocks=[3] -",
        "3 C blocked_by=[2] blocks=[] -", "4 A blocked_by=[1] blocks=[] -"}},
  };
  for (const Case& c : cases) {
    AgentContext context;
    context.tool_state.tasks.create("one", "");

    // Both calls start from the same list, so both number their first new task 2.
    TaskContextHandle first = TaskContextHandle::from_context(context);
    TaskContextHandle second = TaskContextHandle::from_context(context);
    first.update([](TaskManager& tasks) {
      const Task a = tasks.create("A", "");
      tasks.update(a.id, TaskUpdate{.add_blocked_by = std::vector<std::string>{"1"}});
      tasks.update("1", TaskUpdate{.owner = std::optional<std::string>("me")});
    });
    second.update([](TaskManager& tasks) {
      const Task b = tasks.create("B", "");
      const Task c = tasks.create("C", "");
      tasks.update(b.id, TaskUpdate{.add_blocked_by = std::vector<std::string>{"1"}});
      tasks.update(c.id, TaskUpdate{.add_blocked_by = std::vector<std::string>{"#" + b.id}});
    });

    if (c.first_applies_first) {
      first.apply_to(context);
      second.apply_to(context);
    } else {
      second.apply_to(context);
      first.apply_to(context);
    }
    EXPECT_EQ(task_lines(context), c.expected) << c.first_applies_first;
    EXPECT_EQ(context.events.events.back()->payload["tasks"].size(), 4u);
  }
}

TEST(TaskContextHandle, RenumberingAtTheLargestIdTakesTheSmallestFreeOne) {
  AgentContext context;
  context.tool_state.tasks = TaskManager::from_exported(base::Json{
      {"18446744073709551615", {{"id", "18446744073709551615"}, {"subject", "last"}, {"description", ""}}}});
  TaskContextHandle first = TaskContextHandle::from_context(context);
  TaskContextHandle second = TaskContextHandle::from_context(context);
  first.update([](TaskManager& tasks) { tasks.create("A", ""); });
  second.update([](TaskManager& tasks) { tasks.create("B", ""); });
  first.apply_to(context);
  second.apply_to(context);
  EXPECT_EQ(task_lines(context),
            (std::vector<std::string>{"1 A blocked_by=[] blocks=[] -", "2 B blocked_by=[] blocks=[] -",
                                      "18446744073709551615 last blocked_by=[] blocks=[] -"}));
}

TEST(UsageContextHandle, AddUsageSaturatesPerCounter) {
  AgentContext context;
  context.usage.output_tokens = kMax - 1;
  context.usage.input_tokens = 3;
  UsageContextHandle handle = ContextMutationHandles::from_context(context).usage;
  handle.add_usage(usage::Usage{.input_tokens = 4, .output_tokens = 5});
  EXPECT_EQ(handle.usage().output_tokens, kMax);
  EXPECT_EQ(handle.usage().input_tokens, 7u);
  handle.apply_to(context);
  EXPECT_EQ(context.usage.output_tokens, kMax);
  EXPECT_EQ(context.usage.input_tokens, 7u);
}

TEST(UsageContextHandle, AddsFromSeveralThreads) {
  AgentContext context;
  UsageContextHandle handle = ContextMutationHandles::from_context(context).usage;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([handle]() mutable {
      for (int i = 0; i < 1000; ++i) handle.add_usage(usage::Usage{.requests = 1});
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(handle.usage().requests, 4000u);
}

TEST(ToolSearchContextHandle, QueuedEventsReachTheBusOnlyThroughWriteBack) {
  AgentContext context;
  ToolSearchContextHandle handle = ToolSearchContextHandle::from_context(context);
  handle.publish_event(core::AgentEvent("first", 1));
  handle.publish_event(core::AgentEvent("second", 2));
  EXPECT_TRUE(context.events.events.empty());
  handle.apply_to(context);
  ASSERT_EQ(context.events.events.size(), 2u);
  EXPECT_EQ(context.events.events[0]->kind, "first");
  EXPECT_EQ(context.events.events[1]->kind, "second");
}

TEST(MergeContextChanges, InterleavedWholeContextWriteBacksLoseNothing) {
  AgentContext context;
  context.notes.notes["shared"] = "before";
  context.events.publish(core::AgentEvent("earlier", nullptr));
  context.usage.requests = 1;

  ContextBaseline baseline = ContextBaseline::capture(context);
  AgentContext first = context;
  AgentContext second = context;
  first.notes.notes["first"] = "1";
  first.notes.notes.erase("shared");
  first.events.publish(core::AgentEvent("from_first", nullptr));
  first.usage.requests += 2;
  first.state.set("domain", base::Json{{"n", 1}});
  second.notes.notes["second"] = "2";
  second.events.publish(core::AgentEvent("from_second", nullptr));
  second.usage.requests += 3;
  second.agent_registry.insert_or_assign("helper", AgentInfo("helper", "Helper"));
  first.tool_state.tasks.create("from first", "");
  second.tool_state.tasks.create("from second", "");

  merge_context_changes(context, baseline, first);
  merge_context_changes(context, baseline, second);

  EXPECT_EQ(context.notes.notes, (std::map<std::string, std::string, std::less<>>{{"first", "1"}, {"second", "2"}}));
  std::vector<std::string> kinds;
  for (const auto& event : context.events.events) kinds.push_back(event->kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"earlier", "from_first", "from_second"}));
  EXPECT_EQ(context.usage.requests, 6u);
  EXPECT_EQ(*context.state.get("domain"), (base::Json{{"n", 1}}));
  EXPECT_TRUE(context.agent_registry.contains("helper"));
  // Both copies numbered their new task 1; the later one is renumbered.
  EXPECT_EQ(context.tool_state.tasks.get("1")->subject, "from first");
  EXPECT_EQ(context.tool_state.tasks.get("2")->subject, "from second");
  EXPECT_EQ(context.tool_state.tasks.get("2")->id, "2");
}

TEST(MergeContextChanges, BusMessagesSubscriptionsAndConsumptionsCarryOver) {
  AgentContext context;
  context.message_bus.send(BusMessage::text("old", "host"));
  ContextBaseline baseline = ContextBaseline::capture(context);

  AgentContext copy = context;
  copy.message_bus.subscribe("helper");
  copy.message_bus.send(BusMessage::text("for main", "helper").with_target("main"));
  copy.message_bus.send(BusMessage::text("for helper", "main").with_target("helper"));
  copy.message_bus.consume("helper");
  // Meanwhile the original context got a message of its own.
  context.message_bus.send(BusMessage::text("meanwhile", "host"));

  merge_context_changes(context, baseline, copy);

  std::vector<std::string> pending;
  for (const auto& message : context.message_bus.peek("main")) pending.push_back(message.content_text());
  EXPECT_EQ(pending, (std::vector<std::string>{"old", "meanwhile", "for main"}));
  EXPECT_TRUE(context.message_bus.is_subscribed("helper"));
  EXPECT_TRUE(context.message_bus.peek("helper").empty());
}

}  // namespace
}  // namespace quorvantis::context
