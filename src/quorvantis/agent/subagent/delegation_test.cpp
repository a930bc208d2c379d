#include "quorvantis/agent/subagent/delegation.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/subagent/registry.hpp"
#include "quorvantis/agent/subagent/stream_forwarder.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/sleep.hpp"
#include "quorvantis/context/context_handle.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/tools/error.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::agent::subagent {
namespace {

using agent::test_support::ScriptedAttempt;
using agent::test_support::scripted_agent;

// Fails where told and records the subagent stack each child was given.
class DelegationTestHook final : public SubagentExecutionHook {
 public:
  std::optional<std::string> fail_before;
  std::optional<std::string> fail_after;
  mutable std::vector<base::Json> stacks;

  HookResult before_subagent_run(SubagentExecutionMetadata, context::AgentContext& child) const override {
    stacks.push_back(child.metadata.at(std::string(registry::kSubagentStackKey)));
    if (fail_before) co_return std::unexpected(runtime::AgentError::capability(*fail_before));
    co_return std::expected<void, runtime::AgentError>{};
  }
  HookResult after_subagent_run(SubagentExecutionMetadata, context::AgentContext&,
                                SubagentExecutionOutcome) const override {
    if (fail_after) co_return std::unexpected(runtime::AgentError::capability(*fail_after));
    co_return std::expected<void, runtime::AgentError>{};
  }
};

// Each answer counts one request, as a provider's usage would.
std::shared_ptr<const runtime::Agent> answering_child(std::string answer = "found it") {
  usage::Usage one_request;
  one_request.requests = 1;
  one_request.input_tokens = 12;
  return std::make_shared<const runtime::Agent>(scripted_agent({ScriptedAttempt::text(std::move(answer), one_request)}));
}

std::shared_ptr<const SubagentRegistry> one_subagent(SubagentConfig config) {
  SubagentRegistry subagents;
  subagents.subagents.push_back(std::move(config));
  return std::make_shared<const SubagentRegistry>(std::move(subagents));
}

struct DelegateCall {
  tools::ToolOutcome outcome;
  context::AgentContext after;
};

struct DelegateCallSetup {
  bool with_handle = true;
  std::optional<SubagentParentTools> parent_tools;
  std::shared_ptr<stream::AgentStreamSink> sink;
};

// Calls the blocking tool directly, as the run loop would, on a copy of `parent`.
DelegateCall call_delegate(std::shared_ptr<const SubagentRegistry> subagents, base::Json arguments,
                           context::AgentContext parent = {}, DelegateCallSetup setup = {}) {
  const auto tool = registry::blocking_delegate_tool(
      "delegate", true, registry::blocking_delegate_handler(std::move(subagents), "delegate"));
  context::AgentContextHandle handle(std::move(parent));
  tools::ToolContext call;
  if (setup.with_handle) call.dependencies.insert(handle);
  if (setup.parent_tools) call.dependencies.insert(*setup.parent_tools);
  if (setup.sink) call.dependencies.insert_arc(setup.sink);
  auto outcome = async::block_on(tool->call(call, std::move(arguments)));
  return {std::move(outcome), handle.snapshot()};
}

base::Json delegate_args(std::string subagent_name = "researcher") {
  return base::Json{{"subagent_name", std::move(subagent_name)}, {"prompt", "look it up"}};
}

// The kinds of the delegation's events, a run of stream-record events written as one "records".
// A usage snapshot counts only right after the lifecycle's end: the child's own snapshots come
// with its absorbed events.
std::vector<std::string> delegation_event_kinds(const context::AgentContext& context) {
  std::vector<std::string> kinds;
  for (const auto& event : context.events.events) {
    if (event->kind == registry::kSubagentStreamRecordEvent) {
      if (kinds.empty() || kinds.back() != "records") kinds.push_back("records");
    } else if (event->kind.starts_with("subagent_")) {
      kinds.push_back(event->kind);
    } else if (event->kind == registry::kUsageSnapshotEvent && !kinds.empty() &&
               (kinds.back() == registry::kSubagentCompletedEvent || kinds.back() == registry::kSubagentFailedEvent)) {
      kinds.push_back(event->kind);
    }
  }
  return kinds;
}

const core::AgentEvent& event_of(const context::AgentContext& context, std::string_view kind) {
  for (const auto& event : context.events.events) {
    if (event->kind == kind) return *event;
  }
  throw std::runtime_error("no event " + std::string(kind));
}

std::size_t count_of(const context::AgentContext& context, std::string_view kind) {
  return std::count_if(context.events.events.begin(), context.events.events.end(),
                       [&](const auto& event) { return event->kind == kind; });
}

TEST(BlockingDelegation, ReturnsTheChildAnswerAndPublishesItsLifecycle) {
  context::AgentContext parent;
  const auto call = call_delegate(one_subagent(SubagentConfig("researcher", answering_child())), delegate_args(),
                                  parent);
  ASSERT_TRUE(call.outcome.has_value()) << call.outcome.error().display();
  const auto& value = call.outcome->value;
  const std::string task_id = value.at("task_id");
  EXPECT_TRUE(task_id.starts_with("task_")) << task_id;
  EXPECT_EQ(value.at("name"), "researcher");
  EXPECT_EQ(value.at("output"), "found it");
  EXPECT_EQ(value.at("usage").at("requests"), 1);
  EXPECT_EQ(value.size(), 4u);
  EXPECT_EQ(base::Json(call.outcome->metadata), base::Json::parse(R"({"context_mutated": true})"));
  EXPECT_FALSE(call.outcome->model_content.has_value());

  const auto& after = call.after;
  EXPECT_EQ(delegation_event_kinds(after),
            (std::vector<std::string>{"subagent_started", "records", "subagent_completed", "usage_snapshot"}));
  const auto records = count_of(after, registry::kSubagentStreamRecordEvent);
  EXPECT_GT(records, 2u);
  const auto completed = event_of(after, registry::kSubagentCompletedEvent).payload;
  EXPECT_EQ(completed.at("kind"), "completed");
  EXPECT_TRUE(completed.at("run_id").is_string());
  const auto& metadata = completed.at("metadata");
  EXPECT_TRUE(metadata.at("duration_seconds").is_number_float());
  EXPECT_EQ(metadata.at("request_count"), 1);
  EXPECT_EQ(metadata.at("result_preview"), "found it");
  EXPECT_EQ(metadata.at("agent_id"), "researcher-" + task_id);

  // The child's usage, registry entry and conversation reached the parent.
  const std::string child_id = "researcher-" + task_id;
  EXPECT_EQ(after.usage.requests, 1u);
  EXPECT_TRUE(after.agent_registry.contains(child_id));
  ASSERT_TRUE(after.subagent_history.contains(child_id));
  EXPECT_FALSE(after.subagent_history.at(child_id).empty());
  EXPECT_TRUE(parent.events.events.empty());
}

TEST(BlockingDelegation, WithALiveStreamTheChildRecordsGoToTheSinkInstead) {
  auto sink = std::make_shared<stream::AgentStreamSink>();
  DelegateCallSetup setup;
  setup.sink = sink;
  const auto call = call_delegate(one_subagent(SubagentConfig("researcher", answering_child())), delegate_args(), {},
                                  setup);
  ASSERT_TRUE(call.outcome.has_value()) << call.outcome.error().display();
  EXPECT_EQ(delegation_event_kinds(call.after),
            (std::vector<std::string>{"subagent_started", "subagent_completed", "usage_snapshot"}));
  const auto forwarded = sink->drain();
  ASSERT_GT(forwarded.size(), 2u);
  for (const auto& record : forwarded) {
    ASSERT_TRUE(record.source.has_value());
    EXPECT_EQ(record.source->agent_name, "researcher");
    EXPECT_EQ(record.source->task_id, std::optional<std::string>(call.outcome->value.at("task_id")));
  }
}

struct FailureCase {
  const char* label;
  std::function<SubagentConfig()> config;
  std::function<void(context::AgentContext&)> parent;
  std::string subagent_name;
  std::vector<std::string> kinds;
  std::string error;
  base::Json failed_metadata;  // Compared without the timing keys.
};

TEST(BlockingDelegation, FailuresPublishWhatTheirStageReachedAndReturnTheError) {
  const auto require_compile = [](bool denied) {
    SubagentToolInheritancePolicy policy({"compile"}, {});
    if (denied) policy.denied_tools = {"compile"};
    return SubagentConfig("researcher", answering_child()).with_tool_inheritance(std::move(policy));
  };
  const auto hooked = [](std::optional<std::string> before, std::optional<std::string> after) {
    auto hook = std::make_shared<DelegationTestHook>();
    hook->fail_before = std::move(before);
    hook->fail_after = std::move(after);
    SubagentConfig config("researcher", answering_child());
    config.execution_hooks.push_back(hook);
    return config;
  };
  const auto plain = [] { return SubagentConfig("researcher", answering_child()); };
  const auto no_parent_change = [](context::AgentContext&) {};
  const std::vector<FailureCase> cases = {
      {"unknown name", plain, no_parent_change, "nobody", {"subagent_failed"},
       "capability error: missing subagent nobody", base::Json{{"error", "missing_subagent"}}},
      {"recursion", plain,
       [](context::AgentContext& parent) {
         parent.metadata.insert_or_assign(std::string(registry::kSubagentStackKey), base::Json::array({"researcher"}));
       },
       "researcher", {"subagent_started", "subagent_failed"},
       "capability error: recursive subagent delegation for researcher",
       base::Json{{"error", "recursive_subagent_delegation"}}},
      {"missing required tool", [&] { return require_compile(false); }, no_parent_change, "researcher",
       {"subagent_started", "subagent_failed"}, "capability error: required inherited tool is missing: compile",
       base::Json{{"error", "missing_required_tool"}, {"error_kind", "missing_required_tool"},
                  {"message", "required inherited tool is missing: compile"}, {"tool_name", "compile"}}},
      {"denied required tool", [&] { return require_compile(true); }, no_parent_change, "researcher",
       {"subagent_started", "subagent_failed"}, "capability error: required inherited tool is denied: compile",
       base::Json{{"error", "denied_required_tool"}, {"error_kind", "denied_required_tool"},
                  {"message", "required inherited tool is denied: compile"}, {"tool_name", "compile"}}},
      {"before-run hook", [&] { return hooked("not now", std::nullopt); }, no_parent_change, "researcher",
       {"subagent_started", "subagent_failed"}, "capability error: not now",
       base::Json{{"error", "capability error: not now"}, {"hook", "before_subagent_run"}}},
      {"after-run hook", [&] { return hooked(std::nullopt, "rejected"); }, no_parent_change, "researcher",
       {"subagent_started", "records", "subagent_failed"}, "capability error: rejected",
       base::Json{{"error", "capability error: rejected"}, {"hook", "after_subagent_run"}, {"request_count", 1}}},
      {"failing child",
       [] { return SubagentConfig("researcher", std::make_shared<const runtime::Agent>(scripted_agent({}))); },
       [](context::AgentContext& parent) { parent.usage.requests = 3; }, "researcher",
       {"subagent_started", "records", "subagent_failed", "usage_snapshot"}, "", base::Json{{"request_count", 3}}},
  };
  for (const auto& row : cases) {
    context::AgentContext parent;
    row.parent(parent);
    DelegateCallSetup setup;
    tools::ToolRegistry parent_tools;
    parent_tools.insert(tools::test_support::fake_tool("compile"));
    setup.parent_tools = SubagentParentTools{std::make_shared<const tools::ToolRegistry>(std::move(parent_tools))};
    if (std::string_view(row.label) == "missing required tool") setup.parent_tools.reset();
    const auto call = call_delegate(one_subagent(row.config()), delegate_args(row.subagent_name), parent, setup);

    ASSERT_FALSE(call.outcome.has_value()) << row.label;
    EXPECT_EQ(call.outcome.error().kind(), tools::ToolError::Kind::execution) << row.label;
    if (!row.error.empty()) {
      EXPECT_EQ(call.outcome.error().message(), row.error) << row.label;
    }
    EXPECT_EQ(delegation_event_kinds(call.after), row.kinds) << row.label;
    auto failed = event_of(call.after, registry::kSubagentFailedEvent).payload.at("metadata");
    if (row.failed_metadata.contains("request_count")) {
      EXPECT_TRUE(failed.at("duration_seconds").is_number_float()) << row.label;
      failed.erase("duration_seconds");
    }
    if (std::string_view(row.label) == "failing child") {
      EXPECT_EQ(failed.at("error"), call.outcome.error().message()) << row.label;
      EXPECT_EQ(failed.at("child_run_id"), event_of(call.after, registry::kSubagentFailedEvent).payload.at("run_id"));
      EXPECT_EQ(failed.at("request_count"), 3) << row.label;
    } else {
      EXPECT_EQ(failed, row.failed_metadata) << row.label;
    }
  }
}

TEST(BlockingDelegation, NestedDelegationWhenAllowedStacksTheNameTwice) {
  auto hook = std::make_shared<DelegationTestHook>();
  SubagentToolInheritancePolicy policy;
  policy.allow_nested_delegation = true;
  auto config = SubagentConfig("researcher", answering_child()).with_tool_inheritance(policy);
  config.execution_hooks.push_back(hook);
  context::AgentContext parent;
  parent.metadata.insert_or_assign(std::string(registry::kSubagentStackKey), base::Json::array({"researcher", 7}));
  const auto call = call_delegate(one_subagent(std::move(config)), delegate_args(), parent);
  ASSERT_TRUE(call.outcome.has_value()) << call.outcome.error().display();
  ASSERT_EQ(hook->stacks.size(), 1u);
  EXPECT_EQ(hook->stacks[0], base::Json::array({"researcher", "researcher"}));
}

TEST(BlockingDelegation, ArgumentsChooseTheTaskMetadataAndTheChildAgentId) {
  struct Case {
    const char* label;
    base::Json extra;
    // Empty: the default "researcher-<task id>".
    std::string agent_id;
    base::Json metadata_kept;
  };
  const std::vector<Case> cases = {
      {"text metadata dropped", base::Json{{"metadata", "loose"}}, "", base::Json::object()},
      {"array metadata dropped", base::Json{{"metadata", base::Json::array({1})}}, "", base::Json::object()},
      {"argument overrides the metadata id", base::Json{{"metadata", {{"agent_id", "meta"}, {"topic", "t"}}}, {"agent_id", "arg"}},
       "arg", base::Json{{"topic", "t"}}},
      {"metadata id without argument", base::Json{{"metadata", {{"agent_id", "meta"}}}}, "meta", base::Json::object()},
      {"blank id", base::Json{{"agent_id", "   "}}, "", base::Json::object()},
      {"id with spaces", base::Json{{"agent_id", " spaced id "}}, " spaced id ", base::Json::object()},
      {"linked task", base::Json{{"linked_task_id", "t1"}}, "", base::Json{{"linked_task_id", "t1"}}},
  };
  for (const auto& row : cases) {
    auto arguments = delegate_args();
    arguments.update(row.extra);
    const auto call = call_delegate(one_subagent(SubagentConfig("researcher", answering_child())), arguments);
    ASSERT_TRUE(call.outcome.has_value()) << row.label << ": " << call.outcome.error().display();
    const std::string task_id = call.outcome->value.at("task_id");
    const std::string child_id = row.agent_id.empty() ? "researcher-" + task_id : row.agent_id;
    auto expected = row.metadata_kept;
    expected["agent_id"] = child_id;
    expected["prompt_preview"] = "look it up";
    EXPECT_EQ(event_of(call.after, registry::kSubagentStartedEvent).payload.at("metadata"), expected) << row.label;
    EXPECT_TRUE(call.after.subagent_history.contains(child_id)) << row.label;
  }
}

TEST(BlockingDelegation, WithoutAContextHandleNothingIsPublished) {
  DelegateCallSetup setup;
  setup.with_handle = false;
  const auto call = call_delegate(one_subagent(SubagentConfig("researcher", answering_child())), delegate_args(), {},
                                  setup);
  ASSERT_FALSE(call.outcome.has_value());
  EXPECT_EQ(call.outcome.error().kind(), tools::ToolError::Kind::user_error);
  EXPECT_EQ(call.outcome.error().message(), "missing AgentContextHandle dependency");
  EXPECT_TRUE(call.after.events.events.empty());
}

model::ToolCallPart delegate_call(std::string id) {
  model::ToolCallPart call;
  call.id = std::move(id);
  call.name = "delegate";
  call.arguments = model::ToolArguments::parsed(delegate_args());
  return call;
}

// A parent whose model delegates with `calls` in one turn and then answers "thanks".
runtime::Agent delegating_parent(std::shared_ptr<const SubagentRegistry> subagents,
                                 std::vector<model::ToolCallPart> calls,
                                 std::optional<std::uint64_t> timeout_ms = std::nullopt) {
  tools::ToolRegistry tools;
  tools.insert(registry::blocking_delegate_tool("delegate", true,
                                                registry::blocking_delegate_handler(std::move(subagents), "delegate")));
  tools.set_default_timeout_ms(timeout_ms);
  auto model = model::TestModel::with_responses(
      {runtime::test_support::calling(std::move(calls)), model::ModelResponse::text("thanks")});
  return runtime::Agent(std::make_shared<model::TestModel>(std::move(model))).with_tools(std::move(tools));
}

// Answers after a pause and counts the requests it holds at once.
struct OverlapProbe {
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  std::chrono::milliseconds pause;
};

std::shared_ptr<const runtime::Agent> pausing_child(std::shared_ptr<OverlapProbe> probe) {
  auto model = std::make_shared<model::FunctionModel>(
      [probe](std::vector<model::ModelMessage>, std::optional<model::ModelSettings>,
              model::FunctionModelInfo) -> model::ModelTask<model::ModelResponse> {
        const int now = ++probe->active;
        int most = probe->most.load();
        while (now > most && !probe->most.compare_exchange_weak(most, now)) {
        }
        co_await async::sleep_for(probe->pause);
        --probe->active;
        co_return model::ModelResponse::text(std::string("found it"));
      });
  tools::ToolRegistry own;
  own.insert(tools::test_support::fake_tool("ask_user_question"));
  own.insert(tools::test_support::fake_tool("notes"));
  return std::make_shared<const runtime::Agent>(runtime::Agent(model).with_tools(std::move(own)));
}

TEST(BlockingDelegation, AParentModelDelegatesTwiceInOneTurnOneAfterTheOther) {
  auto probe = std::make_shared<OverlapProbe>();
  probe->pause = std::chrono::milliseconds(30);
  const auto child = pausing_child(probe);
  auto parent = delegating_parent(one_subagent(SubagentConfig("researcher", child)),
                                  {delegate_call("call_1"), delegate_call("call_2")});
  auto context = parent.new_context();
  const auto result =
      async::block_on(runtime::run_to_end(parent, runtime::AgentInput::text("go"), context, nullptr));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->output, "thanks");
  EXPECT_EQ(probe->most.load(), 1);
  const std::vector<std::string> one = {"subagent_started", "records", "subagent_completed", "usage_snapshot"};
  auto both = one;
  both.insert(both.end(), one.begin(), one.end());
  EXPECT_EQ(delegation_event_kinds(context), both);
  const auto returned = base::to_json_text(context.message_history);
  EXPECT_NE(returned.find(R"("name":"researcher","output":"found it")"), std::string::npos) << returned;

  // The child's own "ask_user_question" was never offered to its model.
  const auto& function = static_cast<const model::FunctionModel&>(*child->model);
  const auto params = function.captured_params();
  ASSERT_EQ(params.size(), 2u);
  for (const auto& request : params) {
    std::vector<std::string> offered;
    for (const auto& tool : request.tools) offered.push_back(tool.name);
    EXPECT_EQ(offered, std::vector<std::string>{"notes"});
  }
}

TEST(BlockingDelegation, ACallDroppedByItsTimeoutLeavesTheCallersContextAsBefore) {
  auto probe = std::make_shared<OverlapProbe>();
  probe->pause = std::chrono::seconds(5);
  auto parent = delegating_parent(one_subagent(SubagentConfig("researcher", pausing_child(probe))),
                                  {delegate_call("call_1")}, 100);
  auto context = parent.new_context();
  const auto started = std::chrono::steady_clock::now();
  const auto result =
      async::block_on(runtime::run_to_end(parent, runtime::AgentInput::text("go"), context, nullptr));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // The snapshot the call worked on, "subagent_started" included, was discarded with it.
  EXPECT_TRUE(delegation_event_kinds(context).empty());
  EXPECT_TRUE(context.subagent_history.empty());
  for (const auto& [id, info] : context.agent_registry) EXPECT_FALSE(id.starts_with("researcher")) << id;
  EXPECT_EQ(probe->most.load(), 1);
}

}  // namespace
}  // namespace quorvantis::agent::subagent
