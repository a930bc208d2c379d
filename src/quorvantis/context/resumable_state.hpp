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
  std::vector<model::ModelMessage> message_history;
  std::vector<model::ToolReturnPart> pending_tool_returns;
  // By the subagent's agent id.
  std::map<std::string, std::vector<model::ModelMessage>> subagent_history;
  // Written when present, also when empty.
  std::optional<std::vector<model::ContentPart>> user_prompts;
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
};

// Whether `time` is exactly the Unix epoch (zero nanoseconds), which the writer leaves out.
bool is_default_started_at(base::Timestamp time);

}  // namespace quorvantis::context

namespace quorvantis::base {

template <>
struct Codec<context::ResumableState> {
  static void write(Writer& w, const context::ResumableState& state);
  static Decoded<context::ResumableState> read(const Json& json);
};

}  // namespace quorvantis::base
