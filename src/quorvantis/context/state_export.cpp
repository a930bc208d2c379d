#include "quorvantis/context/state_export.hpp"

#include <optional>
#include <tuple>
#include <utility>

#include "quorvantis/context/durable_projection.hpp"

namespace quorvantis::context {

namespace {

// Which export keeps a member; the import restores every one.
enum class Section { always, run_state, agent_tree, usage_snapshot, import_only };

// A member the state and the context share: where it lives in each, and which export keeps it.
template <class S, class C>
struct ContextMember {
  S ResumableState::*state;
  C AgentContext::*context;
  Section section;
};

template <class S, class C>
struct ToolStateMember {
  S ResumableState::*state;
  C AgentToolState::*context;
  Section section;
};

template <class S, class C>
C& in_context(AgentContext& context, const ContextMember<S, C>& member) {
  return context.*member.context;
}
template <class S, class C>
const C& in_context(const AgentContext& context, const ContextMember<S, C>& member) {
  return context.*member.context;
}
template <class S, class C>
C& in_context(AgentContext& context, const ToolStateMember<S, C>& member) {
  return context.tool_state.*member.context;
}
template <class S, class C>
const C& in_context(const AgentContext& context, const ToolStateMember<S, C>& member) {
  return context.tool_state.*member.context;
}

// The context holds a value where the state may hold none (the conversation id).
template <class T>
void export_value(T& to, const T& from) {
  to = from;
}
template <class T>
void export_value(std::optional<T>& to, const T& from) {
  to = from;
}
template <class T>
void import_value(T& to, T& from) {
  to = std::move(from);
}
template <class T>
void import_value(T& to, std::optional<T>& from) {
  if (from) to = std::move(*from);
}

// Every member the state and the context share, once; the agent id (the context's constructor
// takes it), the task list and the notes (kept in other forms) are carried by hand below.
constexpr auto kSharedMembers = std::make_tuple(
    ContextMember{&ResumableState::session_id, &AgentContext::session_id, Section::always},
    ContextMember{&ResumableState::user_prompts, &AgentContext::user_prompts, Section::always},
    ContextMember{&ResumableState::previous_assistant_response_reference,
                  &AgentContext::previous_assistant_response_reference, Section::always},
    ContextMember{&ResumableState::steering_messages, &AgentContext::steering_messages, Section::always},
    ContextMember{&ResumableState::handoff_message, &AgentContext::handoff_message, Section::always},
    ToolStateMember{&ResumableState::deferred_tool_metadata, &AgentToolState::deferred_tool_metadata,
                    Section::always},
    ToolStateMember{&ResumableState::auto_load_files, &AgentToolState::auto_load_files, Section::always},
    ToolStateMember{&ResumableState::tool_search_loaded_tools, &AgentToolState::tool_search_loaded_tools,
                    Section::always},
    ToolStateMember{&ResumableState::tool_search_loaded_namespaces, &AgentToolState::tool_search_loaded_namespaces,
                    Section::always},
    ContextMember{&ResumableState::run_id, &AgentContext::run_id, Section::run_state},
    ContextMember{&ResumableState::parent_run_id, &AgentContext::parent_run_id, Section::run_state},
    ContextMember{&ResumableState::parent_task_id, &AgentContext::parent_task_id, Section::run_state},
    ContextMember{&ResumableState::conversation_id, &AgentContext::conversation_id, Section::run_state},
    ContextMember{&ResumableState::message_history, &AgentContext::message_history, Section::run_state},
    ContextMember{&ResumableState::pending_tool_returns, &AgentContext::pending_tool_returns, Section::run_state},
    ContextMember{&ResumableState::security, &AgentContext::security, Section::run_state},
    ContextMember{&ResumableState::usage, &AgentContext::usage, Section::run_state},
    ContextMember{&ResumableState::model_config, &AgentContext::model_config, Section::run_state},
    ContextMember{&ResumableState::tool_config, &AgentContext::tool_config, Section::run_state},
    ContextMember{&ResumableState::started_at, &AgentContext::started_at, Section::run_state},
    ContextMember{&ResumableState::state, &AgentContext::state, Section::run_state},
    ContextMember{&ResumableState::message_bus, &AgentContext::message_bus, Section::run_state},
    ContextMember{&ResumableState::trace_snapshot, &AgentContext::trace_snapshot, Section::run_state},
    ContextMember{&ResumableState::metadata, &AgentContext::metadata, Section::run_state},
    ContextMember{&ResumableState::subagent_history, &AgentContext::subagent_history, Section::agent_tree},
    ContextMember{&ResumableState::agent_registry, &AgentContext::agent_registry, Section::agent_tree},
    ContextMember{&ResumableState::usage_snapshot_entries, &AgentContext::usage_snapshot_entries,
                  Section::usage_snapshot},
    // Never exported, so stored states never hold environment values.
    ToolStateMember{&ResumableState::shell_env, &AgentToolState::shell_env, Section::import_only});

// The state's members outside the table: the three carried by hand, and the approval lists and the
// extension data, which an import reads and drops. A member added to the state must be placed.
constexpr std::size_t kMembersCarriedByHand = 3;
constexpr std::size_t kMembersDropped = 3;
static_assert(std::tuple_size_v<decltype(kSharedMembers)> + kMembersCarriedByHand + kMembersDropped ==
                  std::tuple_size_v<decltype(ResumableState::fields())>,
              "every member of the resumable state is exported, imported or dropped on purpose");

bool exports(Section section, const StateExportOptions& options) {
  switch (section) {
    case Section::always:
      return true;
    case Section::run_state:
      return options.include_run_state;
    case Section::agent_tree:
      return options.include_agent_tree;
    case Section::usage_snapshot:
      return options.include_usage_snapshot;
    case Section::import_only:
      return false;
  }
  return false;
}

}  // namespace

ResumableState export_state_with_options(const AgentContext& context, const StateExportOptions& options) {
  ResumableState s;
  s.agent_id = context.agent_id;
  std::apply(
      [&](const auto&... member) {
        ((exports(member.section, options) ? export_value(s.*member.state, in_context(context, member)) : void()),
         ...);
      },
      kSharedMembers);
  base::Json tasks = context.tool_state.tasks.export_tasks();
  if (tasks.is_object()) s.tasks = std::move(tasks.get_ref<base::JsonObject&>());
  s.notes.insert(context.notes.notes.begin(), context.notes.notes.end());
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
  std::apply([&](const auto&... member) { (import_value(in_context(context, member), s.*member.state), ...); },
             kSharedMembers);
  context.tool_state.tasks = TaskManager::from_exported(base::Json(std::move(s.tasks)), std::move(clock));
  context.notes.notes.clear();
  context.notes.notes.insert(s.notes.begin(), s.notes.end());
  if (context.agent_registry.empty()) {
    const std::string& id = context.agent_id.str();
    context.agent_registry.emplace(id, AgentInfo(id, id));
  }
  // The approval lists and the extension data are read and dropped.
  return context;
}

}  // namespace quorvantis::context
