#include "quorvantis/agent/subagent/background_delegate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/subagent/background_delivery.hpp"
#include "quorvantis/agent/subagent/supervisor/supervisor_testing.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/event.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/context/context_handle.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/runtime/run_loop.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::agent::subagent::registry {
namespace {

namespace asio = boost::asio;
using agent::test_support::eventually;
using supervisor::BackgroundSubagentLimits;
using supervisor::BackgroundSubagentState;
using supervisor::BackgroundSubagentSupervisor;
using supervisor::testing::DurableSupervisorFixture;
using Kind = tools::ToolError::Kind;

constexpr std::string_view kChildAnswer = "child answer";

// The child's model holds until released, then answers.
struct ChildLatch {
  async::Event release;
  std::atomic<int> started{0};
};

std::shared_ptr<const runtime::Agent> held_child(std::shared_ptr<ChildLatch> latch) {
  auto model = std::make_shared<model::FunctionModel>(
      [latch](std::vector<model::ModelMessage>, std::optional<model::ModelSettings>,
              model::FunctionModelInfo) -> model::ModelTask<model::ModelResponse> {
        ++latch->started;
        co_await latch->release.wait();
        co_return model::ModelResponse::text(std::string(kChildAnswer));
      });
  return std::make_shared<const runtime::Agent>(model);
}

// "researcher" (held on the latch), "writer", and "compiler", which needs the parent's "compile"
// tool ("denier" needs it too and may not have it).
std::shared_ptr<const SubagentRegistry> subagents(std::shared_ptr<ChildLatch> latch) {
  SubagentRegistry registry;
  const auto child = held_child(std::move(latch));
  registry.subagents.emplace_back("researcher", child);
  registry.subagents.emplace_back("writer", child);
  SubagentToolInheritancePolicy needs_compile;
  needs_compile.required_tools = {"compile"};
  registry.subagents.push_back(SubagentConfig("compiler", child).with_tool_inheritance(needs_compile));
  auto denies_compile = needs_compile;
  denies_compile.denied_tools = {"compile"};
  registry.subagents.push_back(SubagentConfig("denier", child).with_tool_inheritance(denies_compile));
  return std::make_shared<const SubagentRegistry>(std::move(registry));
}

struct CallSetup {
  bool with_handle = true;
  bool with_parent_tools = false;
};

struct Bench {
  std::shared_ptr<ChildLatch> latch = std::make_shared<ChildLatch>();
  std::shared_ptr<const SubagentRegistry> registry = subagents(latch);
  std::shared_ptr<BackgroundSubagentSupervisor> supervisor;

  explicit Bench(std::shared_ptr<BackgroundSubagentSupervisor> given = BackgroundSubagentSupervisor::with_limits({}))
      : supervisor(std::move(given)) {}
  // Runs still held on the latch end with the test.
  ~Bench() { latch->release.set(); }

  tools::ToolPtr tool() const {
    return background_delegate_tool("delegate", "background",
                                    background_delegate_handler(registry, "delegate", supervisor));
  }

  asio::awaitable<tools::ToolOutcome> call_async(base::Json arguments, context::AgentContext parent,
                                                 CallSetup setup = {}) const {
    tools::ToolContext call;
    if (setup.with_handle) call.dependencies.insert(context::AgentContextHandle(std::move(parent)));
    if (setup.with_parent_tools) {
      call.dependencies.insert(SubagentParentTools{std::make_shared<const tools::ToolRegistry>()});
    }
    const auto delegate = tool();
    co_return co_await delegate->call(call, std::move(arguments));
  }

  tools::ToolOutcome call(base::Json arguments, context::AgentContext parent = {}, CallSetup setup = {}) const {
    return async::block_on(call_async(std::move(arguments), std::move(parent), setup));
  }

  std::size_t active() const { return supervisor->active_tasks().size(); }

  // Lets the held runs end and waits until they have recorded their outcomes, before a store they
  // write to goes away.
  void settle() const {
    latch->release.set();
    EXPECT_TRUE(agent::test_support::eventually([&] { return active() == 0; }));
  }
};

base::Json delegate_args(std::string subagent = "researcher") {
  return {{"subagent_name", std::move(subagent)}, {"prompt", "look it up"}};
}

base::Json with(base::Json args, std::string key, base::Json value) {
  args[std::move(key)] = std::move(value);
  return args;
}

context::Task task(std::string id, context::TaskStatus status = context::TaskStatus::pending,
                   std::optional<std::string> owner = std::nullopt, std::vector<std::string> blocked_by = {}) {
  context::Task made;
  made.id = std::move(id);
  made.subject = "work";
  made.status = status;
  made.owner = std::move(owner);
  made.blocked_by = std::move(blocked_by);
  return made;
}

context::AgentContext parent_with_task(context::Task linked, std::string agent_id = "main") {
  context::AgentContext parent;
  parent.agent_id = core::AgentId(std::move(agent_id));
  auto id = linked.id;
  parent.tool_state.tasks.tasks().insert_or_assign(std::move(id), std::move(linked));
  return parent;
}

context::AgentContext parent_listing(std::string agent_id, std::string agent_name, std::string parent_agent_id = "main") {
  context::AgentContext parent;
  parent.agent_registry.insert_or_assign(
      agent_id, context::AgentInfo(agent_id, std::move(agent_name)).with_parent_agent_id(std::move(parent_agent_id)));
  return parent;
}

TEST(BackgroundDelegateTool, RefusalsReachTheModelWithTheirOwnText) {
  context::AgentContext child_by_run;
  child_by_run.parent_run_id = core::RunId("run_outer");
  context::AgentContext child_by_metadata;
  child_by_metadata.metadata.insert_or_assign("parent_agent_id", "main");
  const std::string main_only(kBackgroundMainAgentOnlyMessage);
  const std::string unknown_id(kUnknownAgentIdMessage);

  struct Case {
    std::string name;
    base::Json arguments;
    context::AgentContext parent;
    CallSetup setup;
    Kind kind;
    std::string message;
    BackgroundSubagentLimits limits{};
    bool pre_accept = false;
  };
  const std::vector<Case> cases{
      {"arguments do not decode", {{"subagent_name", "researcher"}}, {}, {}, Kind::invalid_arguments,
       "missing field `prompt`"},
      {"no handle", delegate_args(), {}, {false, false}, Kind::user_error, "missing AgentContextHandle dependency"},
      {"a parent run id", delegate_args(), child_by_run, {}, Kind::user_error, main_only},
      {"parent_agent_id", delegate_args(), child_by_metadata, {}, Kind::user_error, main_only},
      {"unknown subagent", delegate_args("nobody"), {}, {}, Kind::user_error, "unknown subagent: nobody"},
      {"missing required tool", delegate_args("compiler"), {}, {true, true}, Kind::user_error,
       "required inherited tool is missing: compile"},
      {"denied required tool", delegate_args("denier"), {}, {true, true}, Kind::user_error,
       "required inherited tool is denied: compile"},
      {"unknown agent id", with(delegate_args(), "agent_id", "ghost"), {}, {}, Kind::user_error, unknown_id},
      {"agent id of another subagent", with(delegate_args(), "agent_id", "w-1"), parent_listing("w-1", "writer"), {},
       Kind::user_error, unknown_id},
      {"agent id listed under another parent", with(delegate_args(), "agent_id", "r-1"),
       parent_listing("r-1", "researcher", "lead"), {}, Kind::user_error, unknown_id},
      {"linked task absent", with(delegate_args(), "linked_task_id", "9"), parent_with_task(task("1")), {},
       Kind::user_error, "linked_task_id is not present in the parent task scope"},
      {"linked task completed and blocked", with(delegate_args(), "linked_task_id", "1"),
       parent_with_task(task("1", context::TaskStatus::completed, std::nullopt, {"2"})), {}, Kind::user_error,
       "linked task is already completed"},
      {"linked task blocked", with(delegate_args(), "linked_task_id", "1"),
       parent_with_task(task("1", context::TaskStatus::pending, "main", {"2"})), {}, Kind::user_error,
       "linked task is blocked"},
      {"linked task owned by another worker", with(delegate_args(), "linked_task_id", "1"),
       parent_with_task(task("1", context::TaskStatus::in_progress, "worker-9")), {}, Kind::user_error,
       "linked task is owned by another worker"},
      {"quota", delegate_args(), {}, {}, Kind::user_error, "background subagent quota exceeded", {1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench(BackgroundSubagentSupervisor::with_limits(c.limits));
    if (c.pre_accept) {
      ASSERT_TRUE(bench.supervisor->accept({core::SubagentAttemptId("subattempt_busy"), "busy", "researcher", "p",
                                            std::nullopt, std::nullopt, std::nullopt, false}));
    }
    const auto outcome = bench.call(c.arguments, c.parent, c.setup);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), c.kind);
    EXPECT_EQ(outcome.error().tool_name(), "delegate");
    EXPECT_EQ(outcome.error().message(), c.message);
    EXPECT_EQ(bench.active(), c.pre_accept ? 1u : 0u) << "a refused call changes nothing";
  }
}

TEST(BackgroundDelegateTool, SharedErrorsAndMainAgentRule) {
  EXPECT_EQ(background_tool_error("steer_subagent", supervisor::BackgroundSubagentError::durability("disk on fire")),
            tools::ToolError::user_error("steer_subagent", "background subagent durable admission failed"));
  EXPECT_EQ(background_tool_error("steer_subagent", supervisor::BackgroundSubagentError(
                                                        supervisor::BackgroundSubagentError::Kind::attempt_not_found)),
            tools::ToolError::user_error("steer_subagent", "background subagent attempt not found"));

  tools::ToolContext bare;
  EXPECT_EQ(ensure_main_agent_tool(bare, "cancel_subagent").error(),
            tools::ToolError::user_error("cancel_subagent", "missing AgentContextHandle dependency"));
  const auto rule_for = [](std::function<void(context::AgentContext&)> shape) {
    context::AgentContext context;
    shape(context);
    tools::ToolContext call;
    call.dependencies.insert(context::AgentContextHandle(std::move(context)));
    return ensure_main_agent_tool(call, "cancel_subagent");
  };
  EXPECT_TRUE(rule_for([](context::AgentContext&) {}).has_value());
  const tools::ToolError refused =
      tools::ToolError::user_error("cancel_subagent", "cancel_subagent is only available to the owning main agent");
  EXPECT_EQ(rule_for([](auto& c) { c.agent_id = core::AgentId("lead"); }).error(), refused);
  EXPECT_EQ(rule_for([](auto& c) { c.parent_run_id = core::RunId("run_outer"); }).error(), refused);
  EXPECT_EQ(rule_for([](auto& c) { c.metadata.insert_or_assign("parent_agent_id", "x"); }).error(), refused);

  context::AgentContext context;
  context.run_id = core::RunId("run_own");
  EXPECT_EQ(durable_parent_session_id(context), std::nullopt);
  EXPECT_EQ(durable_parent_run_id(context), "run_own");
  context.metadata.insert_or_assign("quorvantis.durable_session_id", "");
  context.metadata.insert_or_assign("quorvantis.durable_run_id", "");
  EXPECT_EQ(durable_parent_session_id(context), std::nullopt) << "an empty text counts as absent";
  EXPECT_EQ(durable_parent_run_id(context), "run_own");
  context.metadata.insert_or_assign("quorvantis.durable_session_id", "session_a");
  context.metadata.insert_or_assign("quorvantis.durable_run_id", "run_a");
  EXPECT_EQ(durable_parent_session_id(context), "session_a");
  EXPECT_EQ(durable_parent_run_id(context), "run_a");
}

// The whole acknowledgement, rebuilt from its values and compared as written.
void expect_acknowledgement(const base::Json& value, std::string_view status, std::string_view agent_id,
                            const base::Json& linked_task_id = nullptr) {
  ASSERT_TRUE(value.is_object());
  const auto attempt = value.value("attempt_id", std::string());
  EXPECT_TRUE(std::regex_match(attempt, std::regex("subattempt_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << attempt;
  const auto message = fmt::format(
      "{} delegate: researcher (agent_id: {}, attempt_id: {}). Do not manually poll. Use one bounded wait only when "
      "blocked; otherwise let the host deliver completion.",
      status, agent_id, attempt);
  const auto golden = fmt::format(
      R"({{"agent_id":{},"attempt_id":"{}","linked_task_id":{},"message":{},"status":"{}","subagent_name":"researcher"}})",
      base::Json(agent_id).dump(), attempt, linked_task_id.dump(), base::Json(message).dump(), status);
  EXPECT_EQ(value.dump(), golden);
}

TEST(BackgroundDelegateTool, AcknowledgementOfANewOrContinuedConversation) {
  {
    SCOPED_TRACE("generated id, an id of only spaces being none");
    for (const auto& arguments : {delegate_args(), with(delegate_args(), "agent_id", "   ")}) {
      Bench bench;
      const auto outcome = bench.call(arguments);
      ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
      const auto agent_id = outcome->value->value("agent_id", std::string());
      EXPECT_EQ(agent_id.size(), 22u);
      EXPECT_TRUE(std::regex_match(agent_id, std::regex("researcher-bg-[0-9a-f]{8}"))) << agent_id;
      expect_acknowledgement(outcome->value, "accepted", agent_id);
      EXPECT_FALSE(outcome->model_content.has_value());
      EXPECT_TRUE(outcome->metadata.empty());
      EXPECT_EQ(bench.active(), 1u);
      EXPECT_TRUE(bench.supervisor->knows_conversation(agent_id, "researcher"));
    }
  }
  {
    SCOPED_TRACE("listed by the parent's registry, unseen by the supervisor");
    Bench bench;
    ASSERT_FALSE(bench.supervisor->knows_conversation("r-7", "researcher"));
    const auto outcome = bench.call(with(delegate_args(), "agent_id", "r-7"), parent_listing("r-7", "researcher"));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    expect_acknowledgement(outcome->value, "continued", "r-7");
  }
  {
    SCOPED_TRACE("a spaced known id is used untrimmed, with its linked task");
    Bench bench;
    auto parent = parent_listing(" r-7 ", "researcher");
    parent.tool_state.tasks.tasks().insert_or_assign("1", task("1", context::TaskStatus::pending, "main"));
    const auto outcome =
        bench.call(with(with(delegate_args(), "agent_id", " r-7 "), "linked_task_id", "1"), std::move(parent));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    expect_acknowledgement(outcome->value, "continued", " r-7 ", "1");
    EXPECT_FALSE(bench.supervisor->knows_conversation("r-7", "researcher"));
  }
  {
    SCOPED_TRACE("a second delegation of a busy conversation, then a task owned by main for another caller");
    Bench bench;
    const auto first = bench.call(with(delegate_args(), "agent_id", "r-7"), parent_listing("r-7", "researcher"));
    ASSERT_TRUE(first.has_value());
    const auto again = bench.call(with(delegate_args(), "agent_id", "r-7"), parent_listing("r-7", "researcher"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "subagent conversation already has an active attempt");
    EXPECT_EQ(bench.active(), 1u);
    const auto owned_by_main = bench.call(with(delegate_args(), "linked_task_id", "1"),
                                          parent_with_task(task("1", context::TaskStatus::pending, "main"), "lead"));
    ASSERT_TRUE(owned_by_main.has_value()) << owned_by_main.error().display();
    EXPECT_EQ(owned_by_main->value.at("linked_task_id"), "1");
  }
}

// A parent session and run that name a profile, as a durable runtime records them.
context::AgentContext durable_parent(DurableSupervisorFixture& fixture) {
  auto session = storage::testing::session_at("session_bg");
  session.profile = "default";
  EXPECT_TRUE(storage::testing::await(fixture.sqlite.save_session(session)).has_value());
  EXPECT_TRUE(storage::testing::await(fixture.sqlite.append_run(storage::testing::run_at("session_bg", "run_bg"))));
  context::AgentContext parent;
  parent.run_id = core::RunId("run_bg");
  parent.metadata.insert_or_assign("quorvantis.durable_session_id", "session_bg");
  return parent;
}

TEST(BackgroundDelegateTool, DurableAcceptance) {
  {
    SCOPED_TRACE("no durable session");
    DurableSupervisorFixture fixture;
    Bench bench(fixture.supervisor);
    context::AgentContext parent;
    parent.run_id = core::RunId("run_bg");
    const auto outcome = bench.call(delegate_args(), parent);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), tools::ToolError::user_error("delegate", "background subagent durable admission failed"));
    EXPECT_EQ(bench.active(), 0u);
    EXPECT_TRUE(fixture.store->calls().empty());
  }
  {
    SCOPED_TRACE("the context's run id stands for the durable one");
    DurableSupervisorFixture fixture;
    Bench bench(fixture.supervisor);
    auto parent = durable_parent(fixture);
    parent.agent_registry.insert_or_assign("r-1",
                                           context::AgentInfo("r-1", "researcher").with_parent_agent_id("main"));
    const auto outcome = bench.call(with(delegate_args(), "agent_id", "r-1"), parent);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    const auto attempt = outcome->value.at("attempt_id").get<std::string>();
    EXPECT_EQ(fixture.sql("SELECT parent_session_id, parent_run_id, agent_id, substr(owner_host_instance_id, 1, 9) "
                          "FROM background_subagent_records WHERE attempt_id = '" + attempt + "'"),
              "session_bg|run_bg|r-1|sdk-host-\n");

    SCOPED_TRACE("the store's active attempt of the agent id, which this supervisor never saw");
    Bench restarted(fixture.make_supervisor(fixture.store));
    const auto conflict = restarted.call(with(delegate_args(), "agent_id", "r-1"), parent);
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(conflict.error(),
              tools::ToolError::user_error("delegate", "subagent conversation already has an active attempt"));
    EXPECT_EQ(restarted.active(), 0u);
    bench.settle();
  }
}

TEST(BackgroundDelegateTool, ACallDroppedWhileRecordingLeavesNoAttempt) {
  DurableSupervisorFixture fixture;
  Bench bench(fixture.supervisor);
  auto parent = durable_parent(fixture);
  parent.agent_registry.insert_or_assign("r-1", context::AgentInfo("r-1", "researcher").with_parent_agent_id("main"));
  auto arrived = fixture.store->hold("load_run", 1);
  auto call = async::spawn(bench.call_async(with(delegate_args(), "agent_id", "r-1"), parent));
  async::block_on(arrived.wait());
  EXPECT_EQ(bench.active(), 1u);
  call.abort();
  (void)async::block_on(call.join());
  EXPECT_TRUE(eventually([&] { return bench.active() == 0; }));
  fixture.store->release("load_run", 1);

  const auto again = bench.call(with(delegate_args(), "agent_id", "r-1"), parent);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(again->value.at("status"), "continued");
  EXPECT_EQ(bench.active(), 1u);
  bench.settle();
}

TEST(BackgroundDelegateTool, TheResultReachesTheParentsNextRunOnce) {
  Bench bench;
  auto requests = std::make_shared<std::atomic<int>>(0);
  auto model = std::make_shared<model::FunctionModel>(
      [requests](std::vector<model::ModelMessage>, std::optional<model::ModelSettings>,
                 model::FunctionModelInfo) -> model::ModelTask<model::ModelResponse> {
        if ((*requests)++ == 0) {
          std::vector<model::ToolCallPart> calls;
          calls.push_back(model::ToolCallPart{"call_1", "delegate", model::ToolArguments::parsed(delegate_args())});
          co_return runtime::test_support::calling(std::move(calls));
        }
        co_return model::ModelResponse::text(std::string("turn over"));
      });
  tools::ToolRegistry tools;
  tools.insert(bench.tool());
  auto main_agent = runtime::Agent(model).with_tools(std::move(tools)).with_capability(
      std::make_shared<BackgroundSubagentCapability>(bench.supervisor));
  auto parent = main_agent.new_context();

  auto first =
      async::block_on(runtime::run_to_end(main_agent, runtime::AgentInput::text("work"), parent, nullptr));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(eventually([&] { return bench.latch->started.load() == 1; }));
  const auto attempts = bench.supervisor->known_task_ids();
  ASSERT_EQ(attempts.size(), 1u);
  const auto attempt = attempts.front();
  EXPECT_FALSE(bench.supervisor->task_result(attempt).has_value()) << "acknowledged while the child still waits";
  const auto result_id = "background-subagent-result:" + attempt.str();
  const auto copies = [&] {
    return std::ranges::count_if(parent.message_bus.messages,
                                 [&](const context::BusMessage& message) { return message.id == result_id; });
  };
  EXPECT_EQ(copies(), 0);

  bench.latch->release.set();
  ASSERT_TRUE(eventually([&] {
    return bench.supervisor->with_state([](BackgroundSubagentState& state) { return !state.pending_messages.empty(); });
  }));
  auto second =
      async::block_on(runtime::run_to_end(main_agent, runtime::AgentInput::text("next"), parent, nullptr));
  ASSERT_TRUE(second.has_value()) << second.error().display();
  ASSERT_EQ(copies(), 1);
  const auto message = std::ranges::find_if(parent.message_bus.messages,
                                            [&](const context::BusMessage& m) { return m.id == result_id; });
  EXPECT_NE(message->content.dump().find(kChildAnswer), std::string::npos) << message->content.dump();

  auto third =
      async::block_on(runtime::run_to_end(main_agent, runtime::AgentInput::text("again"), parent, nullptr));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(copies(), 1);
}

}  // namespace
}  // namespace quorvantis::agent::subagent::registry
