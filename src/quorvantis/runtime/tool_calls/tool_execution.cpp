#include "quorvantis/runtime/tool_calls/tool_execution.hpp"

#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/tools/error.hpp"

namespace quorvantis::runtime {
namespace {

tools::ToolDependencyAssembly assemble(const AgentContext& context, const tools::ToolRegistry& registry,
                                       const model::ToolCallPart& call) {
  const auto requirements = registry.dependency_requirements_for(call.name);
  const std::string grant_name = registry.capability_grant_name_for(call.name).value_or(call.name);
  const auto grant = context::tool_capability_grant(context, grant_name);
  return tools::assemble_tool_dependencies_for_name(context, grant_name, requirements, grant);
}

// What hooks changed in the agent context reaches the call's store before the next hook.
void refresh_store(context::DependencyStore& store, const AgentContext& context) {
  store.insert(context::host_capabilities(context));
  store.insert(context::tool_runtime_snapshot(context));
  if (auto handle = store.get<context::AgentContextHandle>()) handle->assign(context);
}

}  // namespace

AgentTask<PreparedToolExecution> prepare_tool_execution(const Agent& agent, const CapabilityOrder& order,
                                                        AgentRunState& state,
                                                        AgentContext& context, const tools::ToolRegistry& registry,
                                                        const model::ToolCallPart& call,
                                                        const core::TraceContext& parent,
                                                        const std::map<std::string, std::uint64_t>& retries_used,
                                                        bool has_stream, std::size_t index) {
  const auto used = retries_used.find(call.name);
  const std::uint64_t retry = used == retries_used.end() ? 0 : used->second;
  const std::uint64_t max_retries = registry.max_retries_for(call.name);

  auto spec = SpanSpec(std::string(kToolSpanName));
  if (agent.trace_recorder->records_spans()) {
    spec = std::move(spec)
               .with_attribute("gen_ai.agent.id", context.agent_id.str())
               .with_attribute("gen_ai.conversation.id", state.conversation_id.str())
               .with_attribute("quorvantis.run.id", state.run_id.str())
               .with_attribute("gen_ai.tool.name", call.name)
               .with_attribute("gen_ai.tool.call.id", call.id);
  }
  ActiveSpan span = ActiveSpan::start(agent.trace_recorder, std::move(spec), parent, std::string(kToolSpanDropStatus));

  auto first = assemble(context, registry, call);
  context::DependencyStore store = first.store;
  store.insert(TraceRecorderHandle{agent.trace_recorder});
  std::shared_ptr<stream::AgentStreamSink> sink;
  if (has_stream) {
    sink = std::make_shared<stream::AgentStreamSink>();
    store.insert_arc(sink);
  }

  // The identity goes straight into the store the context takes: nothing to carry over.
  store.insert(tools::ToolCallIdentity{call.id});
  tools::ToolContext tool_context(state.run_id.str(), state.conversation_id.str(), state.run_step);
  tool_context.dependencies = std::move(store);
  tool_context.trace_context = span.context();
  tool_context.context_metadata = context.metadata;
  tool_context.retry = retry;
  tool_context.max_retries = max_retries;
  if (agent.cancellation_token) tool_context = std::move(tool_context).with_cancellation_token(*agent.cancellation_token);

  if (!order.capabilities) co_return std::unexpected(order.capabilities.error());
  for (const auto& capability : *order.capabilities) {
    auto hooked = co_await capability->before_tool_execution_with_context(state, context, tool_context, call);
    if (!hooked) co_return std::unexpected(Agent::capability_error(std::move(hooked.error())));
    refresh_store(tool_context.dependencies, context);
  }

  // Changes the hooks made through the call's handles reach the context; then the grant is read
  // again, so what a hook granted reaches the tool. Without hooks nothing changed since the first
  // assembly, which then serves.
  tools::ToolDependencyAssembly assembly = std::move(first);
  if (!order.capabilities->empty()) {
    assembly.apply_to(context);
    assembly = assemble(context, registry, call);
    tool_context.dependencies.extend(assembly.store);
  }

  if (span.recording()) {
    span.record_event(SpanEvent(std::string(kToolCallEventName))
                          .with_attribute("gen_ai.tool.call.arguments", base::Json{{"redacted", true}}));
  }
  co_return PreparedToolExecution{call,           std::move(tool_context), std::move(assembly),
                                  std::move(sink), std::move(span),         std::chrono::steady_clock::now(),
                                  index};
}

asio::awaitable<model::ToolReturnPart> run_offered_call(const tools::ToolRegistry& registry,
                                                        const model::ToolCallPart& call,
                                                        tools::ToolContext& tool_context,
                                                        const std::set<std::string>* offered_names,
                                                        async::CallCancellation* bound) {
  if (offered_names && !offered_names->contains(call.name)) {
    co_return tools::error_return(call, tools::ToolError::not_found(call.name));
  }
  auto ran = co_await registry.run_call(tool_context, call, bound);
  co_return tools::ToolRegistry::call_return(call, std::move(ran));
}

asio::awaitable<std::pair<std::size_t, model::ToolReturnPart>> execute_prepared_tool_call(
    std::shared_ptr<const tools::ToolRegistry> registry, model::ToolCallPart call, tools::ToolContext tool_context,
    std::size_t index, std::shared_ptr<const std::set<std::string>> offered_names,
    std::shared_ptr<async::CallCancellation> bound) {
  auto part = co_await run_offered_call(*registry, call, tool_context, offered_names.get(), bound.get());
  co_return std::pair{index, std::move(part)};
}

}  // namespace quorvantis::runtime
