#include "quorvantis/context/resumable_state.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::context {

bool is_default_started_at(base::Timestamp time) { return time == base::Timestamp{}; }

}  // namespace quorvantis::context

namespace quorvantis::base {

namespace {

using context::ResumableState;

// The JSON keys in field order; the array form holds the values in this order.
constexpr std::array<std::string_view, 34> kKeys = {
    "agent_id",
    "run_id",
    "session_id",
    "parent_run_id",
    "parent_task_id",
    "conversation_id",
    "message_history",
    "pending_tool_returns",
    "subagent_history",
    "user_prompts",
    "previous_assistant_response_reference",
    "steering_messages",
    "handoff_message",
    "shell_env",
    "deferred_tool_metadata",
    "agent_registry",
    "approval_required_tools",
    "approval_required_mcp_servers",
    "security",
    "auto_load_files",
    "tasks",
    "notes",
    "tool_search_loaded_tools",
    "tool_search_loaded_namespaces",
    "usage",
    "usage_snapshot_entries",
    "model_config",
    "tool_config",
    "started_at",
    "state",
    "message_bus",
    "trace_snapshot",
    "metadata",
    "extra",
};

constexpr std::size_t kStartedAt = 28;
static_assert(kKeys[kStartedAt] == "started_at");

constexpr std::string_view kRecordName = "ResumableState";

template <class T>
void write_member(Writer& w, std::string_view key, const T& value) {
  w.key(key);
  Codec<T>::write(w, value);
}

template <class T>
void write_optional(Writer& w, std::string_view key, const std::optional<T>& value) {
  if (value) write_member(w, key, *value);
}

template <class T>
void write_unless_empty(Writer& w, std::string_view key, const T& value) {
  if (!value.empty()) write_member(w, key, value);
}

// Reads one member. A missing key keeps the default; null is absent for an optional member and
// goes to the member's own reader (a type error) for every other one.
template <class T>
bool read_member(const Json* value, T& out, std::optional<DecodeError>& error) {
  if (value == nullptr) return true;
  if constexpr (detail::IsOptional<T>::value) {
    if (value->is_null()) {
      out.reset();
      return true;
    }
    auto read = Codec<typename T::value_type>::read(*value);
    if (!read) {
      error = std::move(read.error());
      return false;
    }
    out = std::move(*read);
  } else {
    auto read = Codec<T>::read(*value);
    if (!read) {
      error = std::move(read.error());
      return false;
    }
    out = std::move(*read);
  }
  return true;
}

}  // namespace

void Codec<ResumableState>::write(Writer& w, const ResumableState& s) {
  w.begin_object();
  write_member(w, "agent_id", s.agent_id);
  write_optional(w, "run_id", s.run_id);
  write_optional(w, "session_id", s.session_id);
  write_optional(w, "parent_run_id", s.parent_run_id);
  write_optional(w, "parent_task_id", s.parent_task_id);
  write_optional(w, "conversation_id", s.conversation_id);
  write_unless_empty(w, "message_history", s.message_history);
  write_unless_empty(w, "pending_tool_returns", s.pending_tool_returns);
  write_unless_empty(w, "subagent_history", s.subagent_history);
  write_optional(w, "user_prompts", s.user_prompts);
  write_optional(w, "previous_assistant_response_reference", s.previous_assistant_response_reference);
  write_unless_empty(w, "steering_messages", s.steering_messages);
  write_optional(w, "handoff_message", s.handoff_message);
  // shell_env is never written.
  write_unless_empty(w, "deferred_tool_metadata", s.deferred_tool_metadata);
  write_unless_empty(w, "agent_registry", s.agent_registry);
  // approval_required_tools and approval_required_mcp_servers are never written.
  if (!s.security.is_default()) write_member(w, "security", s.security);
  write_unless_empty(w, "auto_load_files", s.auto_load_files);
  write_unless_empty(w, "tasks", s.tasks);
  write_unless_empty(w, "notes", s.notes);
  write_unless_empty(w, "tool_search_loaded_tools", s.tool_search_loaded_tools);
  write_unless_empty(w, "tool_search_loaded_namespaces", s.tool_search_loaded_namespaces);
  if (s.usage != usage::Usage{}) write_member(w, "usage", s.usage);
  write_unless_empty(w, "usage_snapshot_entries", s.usage_snapshot_entries);
  if (!s.model_config.is_default()) write_member(w, "model_config", s.model_config);
  if (!s.tool_config.is_default()) write_member(w, "tool_config", s.tool_config);
  if (!context::is_default_started_at(s.started_at)) write_member(w, "started_at", s.started_at);
  if (!s.state.domains.empty()) write_member(w, "state", s.state);
  // Cursors and consumed ids alone are not worth keeping.
  if (!s.message_bus.messages.empty()) write_member(w, "message_bus", s.message_bus);
  if (s.trace_snapshot != core::TraceContext{}) write_member(w, "trace_snapshot", s.trace_snapshot);
  write_unless_empty(w, "metadata", s.metadata);
  write_unless_empty(w, "extra", s.extra);
  w.end_object();
}

Decoded<ResumableState> Codec<ResumableState>::read(const Json& json) {
  std::array<const Json*, kKeys.size()> values{};
  if (json.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      const auto found = json.find(kKeys[i]);
      if (found != json.end()) values[i] = &*found;
    }
    if (values[0] == nullptr) return std::unexpected(decode_error::missing_field(kKeys[0]));
  } else if (json.is_array()) {
    const auto& elements = json.get_ref<const Json::array_t&>();
    if (elements.size() > kKeys.size()) {
      return std::unexpected(decode_error::invalid_length(elements.size(), "fewer elements in array"));
    }
    if (elements.empty()) {
      return std::unexpected(
          decode_error::invalid_length(0, detail::expecting_struct_elements(kRecordName, kKeys.size())));
    }
    for (std::size_t i = 0; i < elements.size(); ++i) values[i] = &elements[i];
  } else {
    return std::unexpected(decode_error::invalid_type(json, detail::expecting_struct(kRecordName)));
  }

  ResumableState s;
  std::optional<DecodeError> error;
  std::size_t at = 0;
  const auto next = [&] { return values[at++]; };
  const bool ok = read_member(next(), s.agent_id, error) && read_member(next(), s.run_id, error) &&
                  read_member(next(), s.session_id, error) && read_member(next(), s.parent_run_id, error) &&
                  read_member(next(), s.parent_task_id, error) && read_member(next(), s.conversation_id, error) &&
                  read_member(next(), s.message_history, error) &&
                  read_member(next(), s.pending_tool_returns, error) &&
                  read_member(next(), s.subagent_history, error) && read_member(next(), s.user_prompts, error) &&
                  read_member(next(), s.previous_assistant_response_reference, error) &&
                  read_member(next(), s.steering_messages, error) && read_member(next(), s.handoff_message, error) &&
                  read_member(next(), s.shell_env, error) && read_member(next(), s.deferred_tool_metadata, error) &&
                  read_member(next(), s.agent_registry, error) &&
                  read_member(next(), s.approval_required_tools, error) &&
                  read_member(next(), s.approval_required_mcp_servers, error) &&
                  read_member(next(), s.security, error) && read_member(next(), s.auto_load_files, error) &&
                  read_member(next(), s.tasks, error) && read_member(next(), s.notes, error) &&
                  read_member(next(), s.tool_search_loaded_tools, error) &&
                  read_member(next(), s.tool_search_loaded_namespaces, error) &&
                  read_member(next(), s.usage, error) && read_member(next(), s.usage_snapshot_entries, error) &&
                  read_member(next(), s.model_config, error) && read_member(next(), s.tool_config, error) &&
                  read_member(next(), s.started_at, error) && read_member(next(), s.state, error) &&
                  read_member(next(), s.message_bus, error) && read_member(next(), s.trace_snapshot, error) &&
                  read_member(next(), s.metadata, error) && read_member(next(), s.extra, error);
  if (!ok) return std::unexpected(std::move(*error));
  // A state stored with the epoch start time (left out) reads back as started now.
  if (values[kStartedAt] == nullptr) s.started_at = system_clock()->now();
  return s;
}

}  // namespace quorvantis::base
