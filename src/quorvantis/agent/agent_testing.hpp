#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Scripted live runs for the agent component's tests: an agent over the runtime's scripted model,
// its context with a fixed durable run id, and waits that a test thread can afford.

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quorvantis/agent/live/stream.hpp"
#include "quorvantis/agent/session/hitl.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/event.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"

namespace quorvantis::agent::test_support {

using runtime::test_support::ScriptedAttempt;
using runtime::test_support::ScriptedStreamModel;

inline constexpr std::string_view kTestRunId = "run_1";

inline runtime::Agent scripted_agent(std::vector<ScriptedAttempt> attempts) {
  return runtime::Agent(std::make_shared<ScriptedStreamModel>(std::move(attempts)));
}

// The agent's own context; the run takes its id from the durable run id.
inline context::AgentContext live_context(const runtime::Agent& agent) {
  auto context = agent.new_context();
  context.metadata.insert_or_assign("quorvantis.durable_run_id", std::string(kTestRunId));
  return context;
}

inline AgentStreamHandle start_on_context(runtime::Agent agent, context::AgentContext context,
                                          std::uint64_t buffer_size = kDefaultStreamBufferSize,
                                          AgentStreamDropPolicy policy = AgentStreamDropPolicy::drop_newest) {
  auto started = try_spawn_live_run_with_options(std::move(agent), std::move(context),
                                                 runtime::AgentInput::text("hello"), buffer_size, policy);
  if (!started) throw std::runtime_error(started.error().display());
  return std::move(*started);
}

inline AgentStreamHandle start_scripted(runtime::Agent agent, std::uint64_t buffer_size = kDefaultStreamBufferSize,
                                        AgentStreamDropPolicy policy = AgentStreamDropPolicy::drop_newest) {
  auto context = live_context(agent);
  return start_on_context(std::move(agent), std::move(context), buffer_size, policy);
}

inline async::TaskResult<AgentLiveStreamOutcome> join_task(AgentStreamHandle& handle) {
  return async::block_on(handle.task.join());
}

// A copy of the run's shared context.
inline asio::awaitable<context::AgentContext> copy_shared_context(std::shared_ptr<LiveRunState> state) {
  auto shared = co_await state->context.lock();
  co_return *shared;
}
inline context::AgentContext shared_context(const AgentStreamHandle& handle) {
  return async::block_on(copy_shared_context(handle.state()));
}

// Polls `condition` from the test thread for up to five seconds.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A stream observer that holds the run at the first record of the given shape
// ("node_start:tool_call") until the test opens it, so a test can act on a run known to be live.
class GateObserver final : public runtime::AgentCapability {
 public:
  explicit GateObserver(std::string at) : at_(std::move(at)) {}

  runtime::CapabilitySpec spec() const override { return runtime::CapabilitySpec("test_gate"); }
  runtime::CapabilityTask<void> on_stream_event_with_context(runtime::AgentRunState&, runtime::AgentContext&,
                                                             const stream::AgentStreamRecord& record) const override {
    if (runtime::test_support::record_shape({record}) == at_ && reached.set()) co_await open.wait();
    co_return runtime::CapabilityResult<void>{};
  }

  // Set when the run arrives; the run goes on once `open` is set.
  async::Event reached;
  async::Event open;

 private:
  std::string at_;
};

// Throws out of the run, as a bug would.
class ThrowingObserver final : public runtime::AgentCapability {
 public:
  runtime::CapabilitySpec spec() const override { return runtime::CapabilitySpec("throwing"); }
  runtime::CapabilityTask<void> on_stream_event_with_context(runtime::AgentRunState&, runtime::AgentContext&,
                                                             const stream::AgentStreamRecord&) const override {
    throw std::logic_error("broken invariant");
    co_return runtime::CapabilityResult<void>{};
  }
};

// A waiting state's return standing for the call `id` of tool `name`.
inline model::ToolReturnPart hitl_pending_return(const std::string& id, std::string name,
                                                 base::JsonObject metadata = {}) {
  model::ToolReturnPart pending;
  pending.tool_call_id = id;
  pending.name = std::move(name);
  pending.metadata = std::move(metadata);
  return pending;
}

inline session::ToolApprovalDecision approve() { return {session::ApproveTool{}}; }
inline session::ToolApprovalDecision deny() { return {session::DenyTool{}}; }
inline session::DeferredToolResult deferred_result(std::string id, session::ExecutionStatus status,
                                                   base::Json response = nullptr) {
  return session::DeferredToolResult{std::move(id), status, std::move(response), {}};
}

// Suspends nothing, but asks for durable preparation of HITL results as a stored session does.
class DurablePreparationExecutor final : public context::AgentExecutor {
 public:
  bool requires_durable_hitl_preparation() const override { return true; }
  boost::asio::awaitable<context::CheckpointResult> checkpoint(context::AgentCheckpoint) override {
    co_return context::CheckpointOutcome::proceed();
  }
};

// Every record still queued, up to the end of the stream.
inline std::vector<stream::AgentStreamRecord> receive_all(AgentStreamHandle& handle) {
  std::vector<stream::AgentStreamRecord> received;
  while (auto record = async::block_on(handle.receiver.recv())) received.push_back(std::move(*record));
  return received;
}

}  // namespace quorvantis::agent::test_support
