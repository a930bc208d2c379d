#include "quorvantis/agent/subagent/delegation.hpp"

#include <chrono>

#include "quorvantis/agent/subagent/child_control.hpp"
#include "quorvantis/agent/subagent/registry.hpp"
#include "quorvantis/agent/subagent/stream_forwarder.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/context/context_handle.hpp"
#include "quorvantis/context/subagent_context.hpp"
#include "quorvantis/core/subagent.hpp"
#include "quorvantis/runtime/tracing/trace.hpp"

namespace quorvantis::agent::subagent::registry {

namespace {

using core::SubagentLifecycleEvent;
using core::SubagentLifecycleKind;

void publish_lifecycle(context::AgentContext& parent, std::string_view kind, const SubagentLifecycleEvent& event) {
  parent.publish_event(core::AgentEvent(std::string(kind), base::to_json(event)));
}

void publish_usage_snapshot(context::AgentContext& parent) {
  parent.publish_event(core::AgentEvent(std::string(kUsageSnapshotEvent), base::to_json(parent.build_usage_snapshot())));
}

// The task metadata's "agent_id" when it has visible characters, used as given; else
// "<name>-<task id>".
std::string delegated_child_agent_id(const SubagentTask& task, std::string_view subagent_name) {
  if (task.metadata.is_object()) {
    if (const auto it = task.metadata.find("agent_id"); it != task.metadata.end() && it->is_string()) {
      const auto& id = it->get_ref<const std::string&>();
      if (!base::trim_white_space(id).empty()) return id;
    }
  }
  return std::string(subagent_name) + "-" + task.id;
}

bool stands_on_subagent_stack(const context::AgentContext& context, std::string_view subagent_name) {
  const auto it = context.metadata.find(kSubagentStackKey);
  if (it == context.metadata.end() || !it->second.is_array()) return false;
  for (const auto& item : it->second) {
    if (item.is_string() && item.get_ref<const std::string&>() == subagent_name) return true;
  }
  return false;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

runtime::Agent assemble_child_agent(const SubagentConfig& config, const tools::ToolRegistry& resolved,
                                    const context::AgentContext& parent, const context::AgentContext& child,
                                    const SubagentTask& task, const std::optional<stream::AgentStreamSink>& stream_sink,
                                    const std::optional<supervisor::BackgroundSubagentChildControl>& child_control) {
  runtime::Agent agent = runtime::Agent(*config.agent).with_appended_tools(resolved);
  agent.removed_tool_names.insert(std::string(kAskUserQuestionToolName));
  if (child_control) {
    agent = std::move(agent)
                .with_cancellation_token(child_control->cancellation)
                .with_capability(std::make_shared<BackgroundChildControlCapability>(child_control->steering_queue));
  }
  if (stream_sink) {
    agent = std::move(agent).with_stream_observer(
        std::make_shared<SubagentStreamForwarder>(*stream_sink, child.agent_id.str(), config.name, task.id));
  }
  if (const auto recorder = parent.dependencies.get<runtime::TraceRecorderHandle>()) {
    agent = std::move(agent).with_trace_recorder(recorder->recorder);
  }
  for (const auto& hook : config.inherited_hooks) agent = std::move(agent).with_capability(hook);
  for (const auto& bundle : config.inherited_capability_bundles) agent = std::move(agent).with_capability_bundle(*bundle);
  return agent;
}

base::Json blocking_task_metadata(const BlockingDelegateArgs& args) {
  base::Json metadata = args.metadata.is_object() ? args.metadata : base::Json::object();
  if (args.agent_id) metadata["agent_id"] = *args.agent_id;
  if (args.linked_task_id) metadata["linked_task_id"] = *args.linked_task_id;
  return metadata;
}

}  // namespace

runtime::AgentTask<SubagentResult> delegate_task_with_stream_sink(
    const SubagentRegistry& subagents, std::string subagent_name, SubagentTask task, context::AgentContext& parent,
    std::optional<stream::AgentStreamSink> stream_sink,
    std::optional<supervisor::BackgroundSubagentChildControl> child_control) {
  const auto* config = subagents.find(subagent_name);
  if (!config) {
    publish_subagent_failed(parent, subagent_name, task, std::nullopt, base::Json{{"error", "missing_subagent"}});
    co_return std::unexpected(runtime::AgentError::capability("missing subagent " + subagent_name));
  }
  const std::string child_agent_id = delegated_child_agent_id(task, subagent_name);
  publish_lifecycle(parent, kSubagentStartedEvent,
                    SubagentLifecycleEvent(SubagentLifecycleKind::started, subagent_name, task.id)
                        .with_metadata(subagent_base_metadata(task, child_agent_id)));

  if (!config->tool_inheritance.allow_nested_delegation && stands_on_subagent_stack(parent, subagent_name)) {
    publish_subagent_failed(parent, subagent_name, task, std::nullopt,
                            base::Json{{"error", "recursive_subagent_delegation"}});
    co_return std::unexpected(runtime::AgentError::capability("recursive subagent delegation for " + subagent_name));
  }

  const auto parent_tools = parent.dependencies.get<SubagentParentTools>();
  auto resolved = config->tool_inheritance.resolve(parent_tools && parent_tools->tools ? *parent_tools->tools
                                                                                       : tools::ToolRegistry());
  if (!resolved) {
    publish_subagent_failed(parent, subagent_name, task, std::nullopt, tool_inheritance_diagnostic(resolved.error()));
    co_return std::unexpected(runtime::AgentError::capability(resolved.error().display()));
  }

  auto derived = context::subagent_context_with_agent_id(parent, subagent_name, child_agent_id);
  auto& child = derived.context;
  child.parent_task_id = task.id;
  child.metadata.insert_or_assign(std::string(kParentTaskIdKey), task.id);
  if (config->environment) bundles::attach_environment(child, config->environment);
  push_subagent_stack(child, subagent_name);
  const SubagentExecutionMetadata metadata(subagent_name, task, parent, child);

  for (const auto& hook : config->execution_hooks) {
    if (auto before = co_await hook->before_subagent_run(metadata, child); !before) {
      publish_subagent_failed(parent, subagent_name, task, child.run_id,
                              base::Json{{"error", before.error().display()}, {"hook", "before_subagent_run"}});
      co_return base::forward_error(std::move(before));
    }
  }

  const auto agent = assemble_child_agent(*config, *resolved, parent, child, task, stream_sink, child_control);
  runtime::StreamRecords records;
  const auto start = std::chrono::steady_clock::now();
  auto ran = co_await runtime::run_with_context_and_stream_events(agent, runtime::AgentInput::text(task.prompt), child,
                                                                  records);

  if (!ran) {
    const auto error_text = ran.error().display();
    const auto child_run_id = child.run_id ? std::optional(child.run_id->str()) : std::nullopt;
    for (const auto& hook : config->execution_hooks) {
      // After a failed child the hooks only observe; their own errors change nothing.
      // A named outcome: GCC 12 frees a converted temporary argument of a coroutine twice.
      SubagentExecutionOutcome outcome = SubagentExecutionFailed{error_text, child_run_id};
      (void)co_await hook->after_subagent_run(metadata, child, std::move(outcome));
    }
    base::Json failure{{"error", error_text},
                       {"duration_seconds", seconds_since(start)},
                       {"request_count", child.usage.requests}};
    if (child.run_id) failure["child_run_id"] = child.run_id->str();
    context::absorb_subagent_context(parent, derived);
    publish_subagent_stream_records(parent, subagent_name, task, child, records, stream_sink);
    publish_subagent_failed(parent, subagent_name, task, child.run_id, std::move(failure));
    publish_usage_snapshot(parent);
    co_return base::forward_error(std::move(ran));
  }

  auto& result = *ran;
  for (const auto& hook : config->execution_hooks) {
    SubagentExecutionOutcome outcome =
        SubagentExecutionCompleted{result.output, result.state.run_id.str(), result.state.usage};
    auto after = co_await hook->after_subagent_run(metadata, child, std::move(outcome));
    if (!after) {
      // The child's records are still shown; its context and result are dropped.
      publish_subagent_stream_records(parent, subagent_name, task, child, records, stream_sink);
      publish_subagent_failed(parent, subagent_name, task, child.run_id,
                              base::Json{{"error", after.error().display()},
                                         {"hook", "after_subagent_run"},
                                         {"duration_seconds", seconds_since(start)},
                                         {"request_count", child.usage.requests}});
      co_return base::forward_error(std::move(after));
    }
  }
  context::absorb_subagent_context(parent, derived);
  publish_subagent_stream_records(parent, subagent_name, task, child, records, stream_sink);
  base::Json completion = subagent_base_metadata(task, child.agent_id.str());
  completion["duration_seconds"] = seconds_since(start);
  completion["request_count"] = result.state.usage.requests;
  completion["result_preview"] = compact_preview(result.output, kPreviewLimit);
  publish_lifecycle(parent, kSubagentCompletedEvent,
                    SubagentLifecycleEvent(SubagentLifecycleKind::completed, subagent_name, task.id)
                        .with_run_id(result.state.run_id)
                        .with_metadata(std::move(completion)));
  publish_usage_snapshot(parent);
  co_return SubagentResult{std::move(subagent_name), std::move(task), std::move(result)};
}

void adopt_call_dependencies(context::AgentContext& delegating, const tools::ToolContext& call) {
  delegating.trace_snapshot = call.trace_context;
  if (auto recorder = call.dependencies.get<runtime::TraceRecorderHandle>()) delegating.dependencies.insert_arc(recorder);
  if (auto parent_tools = call.dependencies.get<SubagentParentTools>()) delegating.dependencies.insert_arc(parent_tools);
}

DelegationToolHandler<BlockingDelegateArgs> blocking_delegate_handler(std::shared_ptr<const SubagentRegistry> subagents,
                                                                      std::string tool_name) {
  return [subagents = std::move(subagents), tool_name = std::move(tool_name)](
             tools::ToolContext call, BlockingDelegateArgs args) -> boost::asio::awaitable<tools::ToolOutcome> {
    const auto handle = call.dependencies.get<context::AgentContextHandle>();
    if (!handle) co_return std::unexpected(tools::ToolError::user_error(tool_name, std::string(kMissingContextHandleMessage)));
    auto snapshot = handle->snapshot();
    adopt_call_dependencies(snapshot, call);
    SubagentTask task{core::TaskId::generate().str(), std::move(args.prompt), blocking_task_metadata(args)};
    std::optional<stream::AgentStreamSink> sink;
    if (auto live = call.dependencies.get<stream::AgentStreamSink>()) sink = *live;

    auto delegated = co_await delegate_task_with_stream_sink(*subagents, std::move(args.subagent_name),
                                                             std::move(task), snapshot, std::move(sink), std::nullopt);
    handle->replace(std::move(snapshot));
    if (!delegated) co_return std::unexpected(tools::ToolError::execution(tool_name, delegated.error().display()));
    tools::ToolResult result(base::Json{{"name", delegated->subagent_name},
                                        {"task_id", delegated->task.id},
                                        {"output", delegated->result.output},
                                        {"usage", base::to_json(delegated->result.state.usage)}});
    result.metadata.insert_or_assign("context_mutated", true);
    co_return result;
  };
}

}  // namespace quorvantis::agent::subagent::registry
