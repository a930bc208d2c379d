#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "quorvantis/async/sleep.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"
#include "quorvantis/tools/registry.hpp"

namespace quorvantis::tools {
namespace {

using base::Json;
using test_support::call_of;
using test_support::fake_tool;
using namespace std::chrono_literals;

// The retry fields of every context a tool was called with.
struct Seen {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> retries;
  base::JsonObject metadata;
  void record(const ToolContext& context) {
    std::lock_guard lock(mutex);
    retries.emplace_back(context.retry, context.max_retries);
    metadata = context.metadata;
  }
};

// Fails with `execution` for the first `failures` calls, then echoes.
std::shared_ptr<test_support::FakeTool> flaky_tool(std::shared_ptr<Seen> seen, int failures) {
  auto tool = fake_tool("flaky");
  auto count = std::make_shared<std::atomic<int>>(0);
  tool->handler_ = [seen, count, failures](ToolContext context, Json arguments) -> asio::awaitable<ToolOutcome> {
    seen->record(context);
    if (count->fetch_add(1) < failures) co_return std::unexpected(ToolError::execution("flaky", "boom"));
    co_return ToolResult(std::move(arguments));
  };
  return tool;
}

model::ToolReturnPart run(const ToolRegistry& registry, ToolContext context, model::ToolCallPart call) {
  return async::block_on(registry.execute_call(std::move(context), std::move(call)));
}

asio::awaitable<model::ToolReturnPart> bound_call(const ToolRegistry& registry, ToolContext context,
                                                  model::ToolCallPart call,
                                                  std::shared_ptr<async::CallCancellation> bound) {
  auto outcome = co_await registry.run_call(context, call, bound.get());
  co_return ToolRegistry::call_return(call, std::move(outcome));
}

// The call as the run loop makes it: in a task of its own, whose cancellation slot stands for the
// race against the context's token.
model::ToolReturnPart run_in_bound_task(const ToolRegistry& registry, ToolContext context, model::ToolCallPart call) {
  auto bound = ToolRegistry::call_cancellation(context);
  auto task = async::spawn(bound_call(registry, std::move(context), std::move(call), bound), bound);
  auto joined = async::block_on(task.join());
  if (!joined) ADD_FAILURE() << joined.error().display();
  return joined ? std::move(*joined) : model::ToolReturnPart{};
}

using Runner = model::ToolReturnPart (*)(const ToolRegistry&, ToolContext, model::ToolCallPart);
const std::vector<std::pair<std::string, Runner>> kRunners = {{"raced", run}, {"bound task", run_in_bound_task}};

ToolContext context_with_retry(std::uint64_t retry) {
  ToolContext context("run_1", "conv_1", 1);
  context.retry = retry;
  return context;
}

TEST(ExecuteCall, RetriesUnexpectedFailuresWithinTheBudget) {
  struct Case {
    std::string title;
    std::uint64_t budget;
    int failures;
    std::size_t attempts;
    bool success;
  };
  const std::vector<Case> cases = {
      {"three failures, then success", 3, 3, 4, true},
      {"budget used up", 2, 100, 3, false},
      {"budget zero: one attempt", 0, 100, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto seen = std::make_shared<Seen>();
    auto tool = flaky_tool(seen, c.failures);
    tool->max_retries_ = c.budget;
    ToolRegistry registry;
    registry.insert(tool);
    const auto part = run(registry, context_with_retry(10), call_of("c1", "flaky", Json{{"x", 1}}));
    ASSERT_EQ(seen->retries.size(), c.attempts);
    for (std::size_t i = 0; i < c.attempts; ++i) {
      EXPECT_EQ(seen->retries[i], std::make_pair(10 + i, c.budget));
    }
    EXPECT_EQ(part.is_error, !c.success);
    if (c.success) {
      EXPECT_EQ(part.content, (Json{{"x", 1}}));
    } else {
      EXPECT_EQ(part.metadata.at("tool_retry"), c.budget);
      EXPECT_EQ(part.metadata.at("max_retries"), c.budget);
      EXPECT_EQ(part.content["kind"], "execution");
    }
    EXPECT_EQ(seen->metadata.at("tool_call_id"), "c1");
    EXPECT_EQ(seen->metadata.at("tool_name"), "flaky");
  }
}

TEST(ExecuteCall, ErrorsThatEndTheCallAtOnce) {
  struct Case {
    std::string title;
    model::ToolCallPart call;
    ToolError error;  // what the tool answers
    std::string kind;
    std::size_t attempts;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not registered", call_of("c", "nope"), ToolError::execution("t", "x"), "not_found", 0,
       R"(tool "nope" is not registered for this run)"},
      {"invalid argument text",
       [] {
         auto call = call_of("c", "t");
         call.arguments = model::ToolArguments::invalid("{oops", "expected value at line 1 column 2");
         return call;
       }(),
       ToolError::execution("t", "x"), "invalid_arguments", 0,
       "tool arguments must be valid JSON before execution: expected value at line 1 column 2"},
      {"invalid arguments from the tool", call_of("c", "t"), ToolError::invalid_arguments("t", "bad"),
       "invalid_arguments", 1, "bad"},
      {"model retry", call_of("c", "t"), ToolError::model_retry("t", "again"), "model_retry", 1, "again"},
      {"an execution error no retry mends", call_of("c", "t"),
       ToolError::without_retries(ToolError::with_private_metadata(ToolError::execution("t", "broken"), {{"k", 1}})),
       "execution", 1, "broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto attempts = std::make_shared<std::atomic<std::size_t>>(0);
    auto tool = fake_tool("t");
    tool->handler_ = [attempts, error = c.error](ToolContext, Json) -> asio::awaitable<ToolOutcome> {
      ++*attempts;
      co_return std::unexpected(error);
    };
    ToolRegistry registry;
    registry.insert(tool);
    const auto part = run(registry, ToolContext(), c.call);
    EXPECT_EQ(part.content["kind"], c.kind);
    EXPECT_EQ(part.content["message"], c.message);
    EXPECT_EQ(*attempts, c.attempts);
  }
}

TEST(ExecuteCall, ExistingMetadataStays) {
  auto seen = std::make_shared<Seen>();
  ToolRegistry registry;
  registry.insert(flaky_tool(seen, 0));
  auto context = ToolContext();
  context.metadata["tool_name"] = "kept";
  run(registry, std::move(context), call_of("c9", "flaky"));
  EXPECT_EQ(seen->metadata.at("tool_name"), "kept");
  EXPECT_EQ(seen->metadata.at("tool_call_id"), "c9");
}

// Sets the flag when the tool's frame is destroyed: the tool's future was dropped.
struct DropFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  ~DropFlag() {
    if (flag) flag->store(true);
  }
};

TEST(ExecuteCall, TimeoutDropsTheTool) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto attempts = std::make_shared<std::atomic<int>>(0);
  auto tool = fake_tool("slow");
  tool->timeout_ms_ = 100;
  tool->handler_ = [dropped, attempts](ToolContext, Json) -> asio::awaitable<ToolOutcome> {
    DropFlag guard{dropped};
    ++*attempts;
    co_await async::sleep_for(1h);
    co_return ToolResult(Json("never"));
  };
  ToolRegistry registry;
  registry.insert(tool);
  const auto start = std::chrono::steady_clock::now();
  const auto part = run(registry, ToolContext(), call_of("c", "slow"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(part.content["kind"], "timeout");
  EXPECT_EQ(part.metadata.at("timeout_ms"), 100);
  EXPECT_EQ(*attempts, 1);
  EXPECT_TRUE(dropped->load());
}

TEST(ExecuteCall, CancellationBeforeDuringAndOnATie) {
  struct Case {
    std::string title;
    bool cancel_before;
    bool tool_cancels_then_returns;  // a tie: the token fires as the tool completes
    int expected_calls;
  };
  const std::vector<Case> cases = {
      {"before the call", true, false, 0},
      {"during the call", false, false, 1},
      {"tie", false, true, 1},
  };
  for (const auto& [path, runner] : kRunners) {
    for (const auto& c : cases) {
      SCOPED_TRACE(path + ": " + c.title);
      auto calls = std::make_shared<std::atomic<int>>(0);
      auto dropped = std::make_shared<std::atomic<bool>>(false);
      auto tool = fake_tool("t");
      const bool tie = c.tool_cancels_then_returns;
      tool->handler_ = [calls, dropped, tie](ToolContext context, Json) -> asio::awaitable<ToolOutcome> {
        DropFlag guard{dropped};
        ++*calls;
        context.cancellation_token.cancel();
        if (!tie) co_await async::sleep_for(1h);
        co_return ToolResult(Json("done"));
      };
      ToolRegistry registry;
      registry.insert(tool);
      ToolContext context;
      if (c.cancel_before) context.cancellation_token.cancel();
      const auto part = runner(registry, std::move(context), call_of("c", "t"));
      EXPECT_EQ(part.content["kind"], "cancelled");
      EXPECT_EQ(part.content["message"], "agent run cancellation requested");
      EXPECT_EQ(*calls, c.expected_calls);
      if (c.expected_calls > 0) {
        EXPECT_TRUE(dropped->load());
      }
    }
  }
}

// In a bound task the tool runs on the call's own coroutine: once the token cancelled it, the after
// hooks still wait as they please, a retry budget is not spent on it, and a cancellation from
// outside (the run's, set on another thread) reaches the tool as well.
TEST(ExecuteCall, BoundTaskGoesOnAfterTheTokenCancelledTheTool) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto tool = fake_tool("t");
  tool->max_retries_ = 3;
  tool->handler_ = [calls](ToolContext, Json) -> asio::awaitable<ToolOutcome> {
    ++*calls;
    co_await async::sleep_for(1h);
    co_return ToolResult(Json("never"));
  };
  auto hook_waited = std::make_shared<std::atomic<bool>>(false);
  class WaitingHook : public ToolExecutionHook {
   public:
    explicit WaitingHook(std::shared_ptr<std::atomic<bool>> waited) : waited_(std::move(waited)) {}
    asio::awaitable<std::optional<ToolError>> before_execution(const ToolContext&, const model::ToolCallPart&,
                                                               const Json&) const override {
      co_return std::nullopt;
    }
    asio::awaitable<std::optional<ToolError>> after_execution(const ToolContext&, const model::ToolCallPart&,
                                                              ToolExecutionOutcome&) const override {
      co_await async::sleep_for(1ms);
      *waited_ = true;
      co_return std::nullopt;
    }

   private:
    std::shared_ptr<std::atomic<bool>> waited_;
  };
  ToolRegistry registry;
  registry.insert(tool);
  registry.execution_hooks().add(std::make_shared<WaitingHook>(hook_waited));

  ToolContext context;
  std::thread canceller([token = context.cancellation_token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  const auto part = run_in_bound_task(registry, std::move(context), call_of("c", "t"));
  canceller.join();
  EXPECT_EQ(part.content["kind"], "cancelled");
  EXPECT_EQ(*calls, 1);
  EXPECT_TRUE(hook_waited->load());
}

// A hook configured by functions; absent functions pass.
class FnHook : public ToolExecutionHook {
 public:
  std::function<std::optional<ToolError>()> before;
  std::function<std::optional<ToolError>(ToolExecutionOutcome&)> after;

  asio::awaitable<std::optional<ToolError>> before_execution(const ToolContext&, const model::ToolCallPart&,
                                                             const Json&) const override {
    co_return before ? before() : std::nullopt;
  }
  asio::awaitable<std::optional<ToolError>> after_execution(const ToolContext&, const model::ToolCallPart&,
                                                            ToolExecutionOutcome& outcome) const override {
    co_return after ? after(outcome) : std::nullopt;
  }
};

TEST(ExecuteCall, HooksVetoReplaceAndCannotTouchControlFlow) {
  // A before hook vetoes: the tool never runs and nothing is retried.
  {
    auto seen = std::make_shared<Seen>();
    ToolRegistry registry;
    registry.insert(flaky_tool(seen, 0));
    auto hook = std::make_shared<FnHook>();
    hook->before = [] { return ToolError::execution("flaky", "vetoed"); };
    registry.execution_hooks().add(hook);
    const auto part = run(registry, ToolContext(), call_of("c", "flaky"));
    EXPECT_EQ(part.content["error"], "tool flaky failed: vetoed");
    EXPECT_FALSE(part.metadata.contains("tool_retry"));
    EXPECT_TRUE(seen->retries.empty());
  }
  // An after hook turns the first success into an execution error: the call is attempted again.
  {
    auto seen = std::make_shared<Seen>();
    ToolRegistry registry;
    registry.insert(flaky_tool(seen, 0));
    auto hook = std::make_shared<FnHook>();
    auto fired = std::make_shared<std::atomic<bool>>(false);
    hook->after = [fired](ToolExecutionOutcome& outcome) -> std::optional<ToolError> {
      if (outcome && !fired->exchange(true)) return ToolError::execution("flaky", "not good enough");
      return std::nullopt;
    };
    registry.execution_hooks().add_for_tool("flaky", hook);
    const auto part = run(registry, ToolContext(), call_of("c", "flaky", Json{{"k", 1}}));
    EXPECT_EQ(seen->retries.size(), 2u);
    EXPECT_FALSE(part.is_error);
    EXPECT_EQ(part.content, (Json{{"k", 1}}));
  }
  // Control-flow outcomes: hooks see a copy; their errors and changes are ignored.
  for (auto error : {ToolError::approval_required(Json{{"why", "writes"}}, "t"),
                     ToolError::call_deferred(Json{{"kind", "client_tool_call"}}, "t")}) {
    auto tool = fake_tool("t");
    tool->handler_ = [error](ToolContext, Json) -> asio::awaitable<ToolOutcome> { co_return std::unexpected(error); };
    ToolRegistry registry;
    registry.insert(tool);
    auto hook = std::make_shared<FnHook>();
    hook->after = [](ToolExecutionOutcome& outcome) -> std::optional<ToolError> {
      outcome = ToolResult(Json("rewritten"));
      return ToolError::execution("t", "hook failed");
    };
    registry.execution_hooks().add(hook);
    const auto part = run(registry, ToolContext(), call_of("c", "t"));
    EXPECT_EQ(part.content["kind"], tool_error_kind_name(error.kind()));
    EXPECT_EQ(part.metadata.at("control_flow"), tool_error_kind_name(error.kind()));
  }
}

// A toolset whose steps are scripted.
class ScriptedToolset : public Toolset {
 public:
  std::string name() const override { return "scripted"; }
  std::optional<std::string> id() const override { return "ts-1"; }
  std::vector<ToolPtr> get_tools() const override { return tools; }
  std::vector<ToolInstruction> get_instructions() const override { return {}; }
  ToolsetLifecyclePolicy lifecycle_policy() const override { return policy; }
  asio::awaitable<PreparationOutcome> prepare_with_context(const context::AgentContext& context) const override {
    if (prepare_delay) co_await async::sleep_for(*prepare_delay);
    if (prepare_error) co_return std::unexpected(*prepare_error);
    auto preparation = ToolsetPreparation::initialized(name(), id(), tools, {});
    if (unavailable) {
      preparation.report.state = ToolsetLifecycleState::unavailable;
      preparation.report.message = unavailable_message;
    }
    (void)context;
    co_return preparation;
  }
  asio::awaitable<LifecycleOutcome> enter_with_context(const context::AgentContext& context) const override {
    ++*enters;
    if (enter_error) co_return std::unexpected(*enter_error);
    co_return co_await Toolset::enter_with_context(context);
  }

  std::vector<ToolPtr> tools;
  ToolsetLifecyclePolicy policy;
  std::optional<std::chrono::milliseconds> prepare_delay;
  std::optional<ToolsetLifecycleError> prepare_error;
  std::optional<ToolsetLifecycleError> enter_error;
  bool unavailable = false;
  std::optional<std::string> unavailable_message;
  std::shared_ptr<std::atomic<int>> enters = std::make_shared<std::atomic<int>>(0);
};

TEST(InsertToolset, EventsAndResultsOfEveryPath) {
  struct Case {
    std::string title;
    std::function<void(ScriptedToolset&, ToolRegistry&)> setup;
    bool enter_context;
    std::vector<std::string> events;  // "kind:message"
    std::string result;               // the error's display, or "ok:<state>"
    std::vector<std::string> names;   // registry afterwards
    int enters;
  };
  const std::vector<Case> cases = {
      {"entered then prepared",
       [](ScriptedToolset& t, ToolRegistry&) { t.policy.enter_before_prepare = true; }, true,
       {"toolset_initialized:", "toolset_initialized:"}, "ok:initialized", {"a"}, 1},
      {"policy without entering", [](ScriptedToolset&, ToolRegistry&) {}, true, {"toolset_initialized:"},
       "ok:initialized", {"a"}, 0},
      {"refresh never enters", [](ScriptedToolset& t, ToolRegistry&) { t.policy.enter_before_prepare = true; },
       false, {"toolset_initialized:"}, "ok:initialized", {"a"}, 0},
      {"enter fails",
       [](ScriptedToolset& t, ToolRegistry&) {
         t.policy.enter_before_prepare = true;
         t.enter_error = ToolsetLifecycleError::failed("scripted", "no server");
       },
       true, {"toolset_failed:no server"}, "toolset scripted failed: no server", {}, 1},
      {"enter succeeds, prepare fails",
       [](ScriptedToolset& t, ToolRegistry&) {
         t.policy.enter_before_prepare = true;
         t.prepare_error = ToolsetLifecycleError::unavailable("scripted", "offline");
       },
       true, {"toolset_initialized:", "toolset_unavailable:offline"}, "toolset scripted unavailable: offline", {},
       1},
      {"prepare exceeds the initialization limit",
       [](ScriptedToolset& t, ToolRegistry&) {
         t.policy.initialization_timeout_ms = 50;
         t.prepare_delay = std::chrono::hours(1);
       },
       true, {}, "toolset scripted timed out after 50ms", {}, 0},
      {"duplicate within the prepared list",
       [](ScriptedToolset& t, ToolRegistry&) { t.tools.push_back(fake_tool("a")); }, true,
       {R"(toolset_failed:duplicate tool name "a" within prepared toolset)"},
       R"(toolset scripted failed: duplicate tool name "a" within prepared toolset)", {}, 0},
      {"duplicate across toolsets", [](ScriptedToolset&, ToolRegistry& r) { r.insert(fake_tool("a")); }, true,
       {R"(toolset_failed:duplicate tool name "a" across prepared toolsets)"},
       R"(toolset scripted failed: duplicate tool name "a" across prepared toolsets)", {"a"}, 0},
      {"unavailable under fail_on_unavailable",
       [](ScriptedToolset& t, ToolRegistry&) {
         t.policy.fail_on_unavailable = true;
         t.unavailable = true;
       },
       true, {"toolset_unavailable:"}, "toolset scripted unavailable: toolset unavailable", {"a"}, 0},
      {"unavailable tolerated", [](ScriptedToolset& t, ToolRegistry&) { t.unavailable = true; }, true,
       {"toolset_unavailable:"}, "ok:unavailable", {"a"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto toolset = std::make_shared<ScriptedToolset>();
    toolset->tools.push_back(fake_tool("a"));
    ToolRegistry registry;
    c.setup(*toolset, registry);
    context::AgentContext context;
    const auto before = context.events.events.size();
    auto outcome = async::block_on(ToolRegistry::insert_toolset_with_context_mode(registry, context, toolset,
                                                                                  c.enter_context));
    std::vector<std::string> events;
    const auto& published = context.events.events;
    for (std::size_t i = before; i < published.size(); ++i) {
      const auto& message = published[i]->payload["message"];
      events.push_back(published[i]->kind + ":" + (message.is_string() ? message.get<std::string>() : ""));
      EXPECT_EQ(published[i]->payload["id"], "ts-1");
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(outcome ? "ok:" + std::string(toolset_lifecycle_state_name(outcome->state)) : outcome.error().display(),
              c.result);
    EXPECT_EQ(registry.names(), c.names);
    EXPECT_EQ(*toolset->enters, c.enters);
  }
}

}  // namespace
}  // namespace quorvantis::tools
