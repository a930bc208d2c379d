#pragma once
// The mutable state of one agent: who it is, which run, session and parent it belongs to, its
// conversation, per-run working state, the state its tools keep, its tasks, notes and named state,
// its message bus and pending events, usage totals and snapshot entries, its configuration, the
// dependencies handed to tools and the tools' capability grants.
//
// The context is a plain value without locks: it is cloned whole and moved into and out of the
// mutex-guarded handles that share it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/shared_list.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/context/config.hpp"
#include "quorvantis/context/dependency_store.hpp"
#include "quorvantis/context/message_bus.hpp"
#include "quorvantis/context/small_stores.hpp"
#include "quorvantis/context/task_manager.hpp"
#include "quorvantis/core/events.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/core/trace.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/tool_definition.hpp"
#include "quorvantis/usage/usage.hpp"

namespace quorvantis::context {

// Tag names of the context blocks the system itself injects into requests.
inline constexpr std::string_view kRuntimeContextTag = "runtime-context";
inline constexpr std::string_view kEnvironmentContextTag = "environment-context";
// The kind of the event that carries the task list.
inline constexpr std::string_view kTaskSnapshotEventKind = "task_snapshot";
// A context whose metadata holds this key (or that has a parent run) is a subagent's.
inline constexpr std::string_view kParentAgentIdKey = "parent_agent_id";
// The model id of an agent total whose entries name different models.
inline constexpr std::string_view kMultipleModels = "multiple";

// The state the first-party tools keep in the context.
struct AgentToolState {
  // Environment variables for shell commands; never exported.
  std::map<std::string, std::string> shell_env;
  // Metadata of tool calls deferred in the current run.
  std::map<std::string, base::JsonObject> deferred_tool_metadata;
  std::vector<std::string> auto_load_files;
  TaskManager tasks;
  std::vector<std::string> tool_search_loaded_tools;
  std::vector<std::string> tool_search_loaded_namespaces;
  // Handed to tool execution with the rest of the tool state; never exported.
  std::set<std::string> named_marks;
  // The background attempts whose context changes this context has taken; never exported.
  std::set<std::string> applied_background_deltas;
};

// A set of names shared by the contexts that copy it; one that changes it puts a new set in its place.
using SharedNames = std::shared_ptr<const std::set<std::string>>;
// The empty set, shared.
SharedNames empty_names();

// The per-run working state: copied into clones and subagent contexts, never exported. Members
// without a comment are written and read by the run loop and its phases.
struct RuntimeEphemeralState {
  std::vector<std::string> context_block_tags{std::string(kRuntimeContextTag), std::string(kEnvironmentContextTag)};
  // Tools that manage context, listed in the context-usage reminder.
  std::vector<std::string> context_management_tools;
  // Emptied when a subagent context is derived.
  std::vector<std::string> agent_scoped_names;
  // Rewrites provider tool-call ids; its id map is cleared at each new run.
  ToolIdWrapper tool_id_wrapper;
  // Emptied at each new run.
  std::vector<std::string> run_scoped_names;
  std::uint32_t run_counter = 0;
  // True from `prepare_new_run` to `finish_run`.
  bool run_active = false;
  bool run_marker = false;
  std::map<std::string, base::Json> run_values;
  std::uint64_t agent_run_parameter = 0;
  // The tools prepared for the current model request; never null.
  SharedNames prepared_tool_names = empty_names();
  // The prepared tool definitions, frozen for the run, in the order offered: the request's own list.
  base::SharedList<model::ToolDefinition> prepared_tool_definitions;
  // Tools reachable through code execution.
  std::set<std::string> codeact_target_names;
  std::map<std::string, ToolCapabilityGrant> tool_capability_grants;
  // Render the detailed runtime-context block on turns that answer tool calls.
  bool detailed_context_on_tool_turns = false;
  // The run loop closes the run's toolsets once and then sets this.
  bool run_toolsets_closed = true;
};

class AgentContext {
 public:
  // A context for the agent "main".
  AgentContext();
  explicit AgentContext(core::AgentId agent_id, std::shared_ptr<const base::Clock> clock = base::system_clock());

  // Starts a run: a new run id and start time, the run flags and per-run lists reset, the usage
  // snapshot entries dropped unless this is a subagent's context, and the agent subscribed to its
  // bus. The conversation, usage totals and everything else carry over.
  void prepare_new_run();
  void finish_run();

  void set_session_id(core::SessionId id) { session_id = std::move(id); }

  // Adds each counter to the totals, saturating.
  void add_usage(const usage::Usage& added);

  // Stores one usage booking under `entry_key` (the agent id when absent), replacing an earlier one
  // under that key, and returns the rebuilt snapshot.
  usage::UsageSnapshot update_usage_snapshot_entry(std::string agent_id, std::string agent_name,
                                                   std::string model_id, const usage::Usage& entry_usage,
                                                   std::optional<usage::PricingEstimate> estimate_pricing,
                                                   std::optional<std::string> usage_id, std::string source,
                                                   std::optional<std::string> entry_key = std::nullopt);
  // Aggregates the snapshot entries by agent and model.
  usage::UsageSnapshot build_usage_snapshot() const;

  void publish_event(core::AgentEvent event) { events.publish(std::move(event)); }
  // Publishes the task list, in list order, as a "task_snapshot" event.
  void publish_task_snapshot_event();

  BusMessage send_message(BusMessage message) { return message_bus.send(std::move(message)); }
  void subscribe_messages() { message_bus.subscribe(agent_id.str()); }
  std::vector<BusMessage> consume_messages_for(const std::string& subscriber) {
    return message_bus.consume(subscriber);
  }

  void merge_model_config(const ModelConfig& config) { model_config.merge_from(config); }
  // Replaces the tool configuration; the patterns other components registered carry over unless
  // the new configuration has the same owner, and a download concurrency of 0 becomes 1.
  void merge_tool_config(ToolConfig config);

  ToolSearchState tool_search_state() const {
    return {tool_state.tool_search_loaded_tools, tool_state.tool_search_loaded_namespaces};
  }

  // Whether this context serves a subagent: it has a parent run or names a parent agent.
  bool is_subagent_context() const;

  const std::shared_ptr<const base::Clock>& clock() const { return clock_; }

  core::AgentId agent_id;
  std::optional<core::RunId> run_id;
  std::optional<core::SessionId> session_id;
  std::optional<core::RunId> parent_run_id;
  std::optional<std::string> parent_task_id;
  core::ConversationId conversation_id;
  model::MessageHistory message_history;
  // Tool returns produced but not yet sent to the model.
  std::vector<model::ToolReturnPart> pending_tool_returns;
  // The last known conversation of each subagent, by its agent id.
  std::map<std::string, model::MessageHistory> subagent_history;
  // Shared by the context's copies: a run copies its context at many points.
  std::optional<base::SharedList<model::ContentPart>> user_prompts;
  std::optional<std::string> previous_assistant_response_reference;
  std::vector<std::string> steering_messages;
  std::optional<std::string> handoff_message;
  // Summary calls of compaction in progress; saturating both ways, 0 at each new run.
  std::uint32_t compact_call_depth = 0;
  // Set when compaction or a handoff replaced the history in this run; cleared at each new run.
  bool context_restored = false;
  RuntimeEphemeralState runtime;
  AgentToolState tool_state;
  std::map<std::string, AgentInfo> agent_registry;
  usage::Usage usage;
  std::map<std::string, usage::UsageSnapshotEntry> usage_snapshot_entries;
  ModelConfig model_config;
  ToolConfig tool_config;
  SecurityConfig security;
  StateStore state;
  EventBus events;
  NoteStore notes;
  MessageBus message_bus;
  core::TraceContext trace_snapshot;
  base::JsonObject metadata;
  DependencyStore dependencies;
  base::Timestamp started_at;
  std::optional<base::Timestamp> finished_at;

 private:
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace quorvantis::context
