#pragma once
// The persisted form of an agent context: everything a later process needs to rebuild the context
// and continue its conversation. Stored inside the versioned envelope.
//
// The writer leaves out every member that holds its default (and never writes the shell
// environment or the approval lists); the reader requires only "agent_id", reads null as absent
// for the optional members, and stamps a state read without "started_at" with the time of reading.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/shared_list.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/context/config.hpp"
#include "quorvantis/context/message_bus.hpp"
#include "quorvantis/context/small_stores.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/core/trace.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/usage/usage.hpp"

namespace quorvantis::context {

struct ResumableState {
  static constexpr std::string_view kSchema = core::schema::kResumableState;
  static constexpr std::uint32_t kVersion = 1;

  core::AgentId agent_id;
  std::optional<core::RunId> run_id;
  std::optional<core::SessionId> session_id;
  std::optional<core::RunId> parent_run_id;
  std::optional<std::string> parent_task_id;
  std::optional<core::ConversationId> conversation_id;
  model::MessageHistory message_history;
  std::vector<model::ToolReturnPart> pending_tool_returns;
  // By the subagent's agent id.
  std::map<std::string, model::MessageHistory> subagent_history;
  // Written when present, also when empty.
  std::optional<base::SharedList<model::ContentPart>> user_prompts;
  std::optional<std::string> previous_assistant_response_reference;
  std::vector<std::string> steering_messages;
  std::optional<std::string> handoff_message;
  // Read but never written, so stored states never hold environment values.
  std::map<std::string, std::string> shell_env;
  std::map<std::string, base::JsonObject> deferred_tool_metadata;
  std::map<std::string, AgentInfo> agent_registry;
  // Read but never written.
  std::vector<std::string> approval_required_tools;
  std::vector<std::string> approval_required_mcp_servers;
  SecurityConfig security;
  std::vector<std::string> auto_load_files;
  // The task list as `TaskManager::export_tasks` gives it.
  base::JsonObject tasks;
  std::map<std::string, std::string> notes;
  std::vector<std::string> tool_search_loaded_tools;
  std::vector<std::string> tool_search_loaded_namespaces;
  usage::Usage usage;
  std::map<std::string, usage::UsageSnapshotEntry> usage_snapshot_entries;
  ModelConfig model_config;
  ToolConfig tool_config;
  // The Unix epoch means "not started" and is not written.
  base::Timestamp started_at{};
  StateStore state;
  MessageBus message_bus;
  core::TraceContext trace_snapshot;
  base::JsonObject metadata;
  std::map<std::string, base::Json> extra;

  bool operator==(const ResumableState&) const = default;

  // A state read without "started_at" (one written with the epoch start, which is left out) is
  // stamped with the time of reading.
  static void after_read(ResumableState& state, const base::Json& json);

  // Every member but the optional ones: a missing key keeps the default and null is a type error.
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = ResumableState;
    return std::make_tuple(
        field("agent_id", &S::agent_id), field("run_id", &S::run_id), field("session_id", &S::session_id),
        field("parent_run_id", &S::parent_run_id), field("parent_task_id", &S::parent_task_id),
        field("conversation_id", &S::conversation_id),
        field("message_history", &S::message_history).default_if_missing().skip_if_empty(),
        field("pending_tool_returns", &S::pending_tool_returns).default_if_missing().skip_if_empty(),
        field("subagent_history", &S::subagent_history).default_if_missing().skip_if_empty(),
        field("user_prompts", &S::user_prompts),
        field("previous_assistant_response_reference", &S::previous_assistant_response_reference),
        field("steering_messages", &S::steering_messages).default_if_missing().skip_if_empty(),
        field("handoff_message", &S::handoff_message),
        field("shell_env", &S::shell_env).default_if_missing().read_only(),
        field("deferred_tool_metadata", &S::deferred_tool_metadata).default_if_missing().skip_if_empty(),
        field("agent_registry", &S::agent_registry).default_if_missing().skip_if_empty(),
        field("approval_required_tools", &S::approval_required_tools).default_if_missing().read_only(),
        field("approval_required_mcp_servers", &S::approval_required_mcp_servers).default_if_missing().read_only(),
        field("security", &S::security).default_if_missing().skip_if_default(),
        field("auto_load_files", &S::auto_load_files).default_if_missing().skip_if_empty(),
        field("tasks", &S::tasks).default_if_missing().skip_if_empty(),
        field("notes", &S::notes).default_if_missing().skip_if_empty(),
        field("tool_search_loaded_tools", &S::tool_search_loaded_tools).default_if_missing().skip_if_empty(),
        field("tool_search_loaded_namespaces", &S::tool_search_loaded_namespaces).default_if_missing().skip_if_empty(),
        field("usage", &S::usage).default_if_missing().skip_if_default(),
        field("usage_snapshot_entries", &S::usage_snapshot_entries).default_if_missing().skip_if_empty(),
        field("model_config", &S::model_config).default_if_missing().skip_if_default(),
        // The pattern registry does not count.
        field("tool_config", &S::tool_config).default_if_missing().skip_when(+[](const ToolConfig& config) {
          return config.is_default();
        }),
        // The Unix epoch means "not started".
        field("started_at", &S::started_at).default_if_missing().skip_if_default(),
        field("state", &S::state).default_if_missing().skip_if_default(),
        // Cursors and consumed ids alone are not worth keeping.
        field("message_bus", &S::message_bus).default_if_missing().skip_when(+[](const MessageBus& bus) {
          return bus.messages.empty();
        }),
        field("trace_snapshot", &S::trace_snapshot).default_if_missing().skip_if_default(),
        field("metadata", &S::metadata).default_if_missing().skip_if_empty(),
        field("extra", &S::extra).default_if_missing().skip_if_empty());
  }
};

// Whether `time` is exactly the Unix epoch (zero nanoseconds), which the writer leaves out.
bool is_default_started_at(base::Timestamp time);

}  // namespace quorvantis::context

QUORVANTIS_DECLARE_RECORD(quorvantis::context::ResumableState);
