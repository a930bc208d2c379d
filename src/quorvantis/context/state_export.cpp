#include "quorvantis/context/state_export.hpp"

#include <utility>

#include "quorvantis/context/durable_projection.hpp"

namespace quorvantis::context {

ResumableState export_state_with_options(const AgentContext& context, const StateExportOptions& options) {
  ResumableState s;
  s.agent_id = context.agent_id;
  s.session_id = context.session_id;
  s.user_prompts = context.user_prompts;
  s.previous_assistant_response_reference = context.previous_assistant_response_reference;
  s.steering_messages = context.steering_messages;
  s.handoff_message = context.handoff_message;
  s.deferred_tool_metadata = context.tool_state.deferred_tool_metadata;
  s.auto_load_files = context.tool_state.auto_load_files;
  base::Json tasks = context.tool_state.tasks.export_tasks();
  if (tasks.is_object()) s.tasks = std::move(tasks.get_ref<base::JsonObject&>());
  s.notes.insert(context.notes.notes.begin(), context.notes.notes.end());
  s.tool_search_loaded_tools = context.tool_state.tool_search_loaded_tools;
  s.tool_search_loaded_namespaces = context.tool_state.tool_search_loaded_namespaces;

  if (options.include_run_state) {
    s.run_id = context.run_id;
    s.parent_run_id = context.parent_run_id;
    s.parent_task_id = context.parent_task_id;
    s.conversation_id = context.conversation_id;
    s.message_history = context.message_history;
    s.pending_tool_returns = context.pending_tool_returns;
    s.security = context.security;
    s.usage = context.usage;
    s.model_config = context.model_config;
    s.tool_config = context.tool_config;
    s.started_at = context.started_at;
    s.state = context.state;
    s.message_bus = context.message_bus;
    s.trace_snapshot = context.trace_snapshot;
    s.metadata = context.metadata;
  }
  if (options.include_agent_tree) {
    s.subagent_history = context.subagent_history;
    s.agent_registry = context.agent_registry;
  }
  if (options.include_usage_snapshot) s.usage_snapshot_entries = context.usage_snapshot_entries;

  project_resumable_state(s);
  return s;
}

ResumableState export_state(const AgentContext& context) {
  return export_state_with_options(context, StateExportOptions::curated());
}

ResumableState export_full_state(const AgentContext& context) {
  return export_state_with_options(context, StateExportOptions::full());
}

AgentContext from_state(ResumableState s, std::shared_ptr<const base::Clock> clock) {
  AgentContext context(std::move(s.agent_id), clock);
  context.run_id = std::move(s.run_id);
  context.session_id = std::move(s.session_id);
  context.parent_run_id = std::move(s.parent_run_id);
  context.parent_task_id = std::move(s.parent_task_id);
  if (s.conversation_id) context.conversation_id = std::move(*s.conversation_id);
  context.message_history = std::move(s.message_history);
  context.pending_tool_returns = std::move(s.pending_tool_returns);
  context.subagent_history = std::move(s.subagent_history);
  context.user_prompts = std::move(s.user_prompts);
  context.previous_assistant_response_reference = std::move(s.previous_assistant_response_reference);
  context.steering_messages = std::move(s.steering_messages);
  context.handoff_message = std::move(s.handoff_message);
  context.tool_state.shell_env = std::move(s.shell_env);
  context.tool_state.deferred_tool_metadata = std::move(s.deferred_tool_metadata);
  context.agent_registry = std::move(s.agent_registry);
  context.security = std::move(s.security);
  context.tool_state.auto_load_files = std::move(s.auto_load_files);
  context.tool_state.tasks = TaskManager::from_exported(base::Json(std::move(s.tasks)), std::move(clock));
  context.notes.notes.clear();
  context.notes.notes.insert(s.notes.begin(), s.notes.end());
  context.tool_state.tool_search_loaded_tools = std::move(s.tool_search_loaded_tools);
  context.tool_state.tool_search_loaded_namespaces = std::move(s.tool_search_loaded_namespaces);
  context.usage = s.usage;
  context.usage_snapshot_entries = std::move(s.usage_snapshot_entries);
  context.model_config = std::move(s.model_config);
  context.tool_config = std::move(s.tool_config);
  context.started_at = s.started_at;
  context.state = std::move(s.state);
  context.message_bus = std::move(s.message_bus);
  context.trace_snapshot = std::move(s.trace_snapshot);
  context.metadata = std::move(s.metadata);
  if (context.agent_registry.empty()) {
    const std::string& id = context.agent_id.str();
    context.agent_registry.emplace(id, AgentInfo(id, id));
  }
  // The approval lists and the extension data are read and dropped.
  return context;
}

}  // namespace quorvantis::context
