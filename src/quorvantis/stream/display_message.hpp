#pragma once
// Display messages: what users see of a run, one moment at a time. Projectors turn raw stream
// records into them; archives, replay events and the AG-UI adapter carry them on.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe/enum.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/core/trace.hpp"

namespace quorvantis::stream {

struct AgentStreamRecord;

enum class DisplayMessageKind {
  run_queued,
  run_started,
  text_message_start,
  text_message_content,
  text_message_end,
  tool_call_start,
  tool_call_args,
  tool_call_end,
  tool_call_result,
  tools_unavailable,
  tool_search_loaded,
  tool_search_initialized,
  tool_search_refreshed,
  tool_search_invalidated,
  tool_search_failed,
  tool_search_no_match,
  toolset_initialized,
  toolset_unavailable,
  toolset_failed,
  toolset_refreshed,
  toolset_closed,
  approval_requested,
  deferred_requested,
  approval_resolved,
  hitl_resolved,
  hitl_diagnostic,
  checkpoint,
  skills_scanned,
  skill_activated,
  skills_reloaded,
  subagent_started,
  subagent_completed,
  subagent_failed,
  compaction_started,
  compaction_completed,
  compaction_failed,
  handoff_started,
  handoff_completed,
  handoff_failed,
  steering_submitted,
  steering_received,
  goal_iteration,
  goal_completed,
  task_snapshot,
  task_event,
  note_event,
  file_event,
  media_event,
  host_event,
  run_finished,
  run_error,
  run_cancelled,
};
BOOST_DESCRIBE_ENUM(DisplayMessageKind, run_queued, run_started, text_message_start, text_message_content,
                    text_message_end, tool_call_start, tool_call_args, tool_call_end, tool_call_result,
                    tools_unavailable, tool_search_loaded, tool_search_initialized, tool_search_refreshed,
                    tool_search_invalidated, tool_search_failed, tool_search_no_match, toolset_initialized,
                    toolset_unavailable, toolset_failed, toolset_refreshed, toolset_closed, approval_requested,
                    deferred_requested, approval_resolved, hitl_resolved, hitl_diagnostic, checkpoint,
                    skills_scanned, skill_activated, skills_reloaded, subagent_started, subagent_completed,
                    subagent_failed, compaction_started, compaction_completed, compaction_failed,
                    handoff_started, handoff_completed, handoff_failed, steering_submitted, steering_received,
                    goal_iteration, goal_completed, task_snapshot, task_event, note_event, file_event,
                    media_event, host_event, run_finished, run_error, run_cancelled)

enum class DisplayVisibility { public_, diagnostic, internal };
BOOST_DESCRIBE_ENUM(DisplayVisibility, public_, diagnostic, internal)

}  // namespace quorvantis::stream

namespace quorvantis::base {

template <>
struct EnumJson<stream::DisplayMessageKind> {
  static constexpr std::array<std::string_view, 52> names{
      "RUN_QUEUED",
      "RUN_STARTED",
      "TEXT_MESSAGE_START",
      "TEXT_MESSAGE_CONTENT",
      "TEXT_MESSAGE_END",
      "TOOL_CALL_START",
      "TOOL_CALL_ARGS",
      "TOOL_CALL_END",
      "TOOL_CALL_RESULT",
      "TOOLS_UNAVAILABLE",
      "TOOL_SEARCH_LOADED",
      "TOOL_SEARCH_INITIALIZED",
      "TOOL_SEARCH_REFRESHED",
      "TOOL_SEARCH_INVALIDATED",
      "TOOL_SEARCH_FAILED",
      "TOOL_SEARCH_NO_MATCH",
      "TOOLSET_INITIALIZED",
      "TOOLSET_UNAVAILABLE",
      "TOOLSET_FAILED",
      "TOOLSET_REFRESHED",
      "TOOLSET_CLOSED",
      "APPROVAL_REQUESTED",
      "DEFERRED_REQUESTED",
      "APPROVAL_RESOLVED",
      "HITL_RESOLVED",
      "HITL_DIAGNOSTIC",
      "CHECKPOINT",
      "SKILLS_SCANNED",
      "SKILL_ACTIVATED",
      "SKILLS_RELOADED",
      "SUBAGENT_STARTED",
      "SUBAGENT_COMPLETED",
      "SUBAGENT_FAILED",
      "COMPACTION_STARTED",
      "COMPACTION_COMPLETED",
      "COMPACTION_FAILED",
      "HANDOFF_STARTED",
      "HANDOFF_COMPLETED",
      "HANDOFF_FAILED",
      "STEERING_SUBMITTED",
      "STEERING_RECEIVED",
      "GOAL_ITERATION",
      "GOAL_COMPLETED",
      "TASK_SNAPSHOT",
      "TASK_EVENT",
      "NOTE_EVENT",
      "FILE_EVENT",
      "MEDIA_EVENT",
      "HOST_EVENT",
      "RUN_FINISHED",
      "RUN_ERROR",
      "RUN_CANCELLED",
  };
};

template <>
struct EnumJson<stream::DisplayVisibility> {
  static constexpr std::array<std::string_view, 3> names{"public", "diagnostic", "internal"};
};

}  // namespace quorvantis::base

namespace quorvantis::stream {

inline constexpr std::string_view kDefaultDisplaySchema = "quorvantis.display.v1";

// A fresh copy of the display schema name, the default of `schema`.
std::string default_display_schema();

struct DisplayMessage {
  std::string schema{kDefaultDisplaySchema};
  std::uint64_t sequence = 0;
  std::string session_id{};
  std::string run_id{};
  std::optional<std::string> agent_id{};
  std::optional<std::string> agent_name{};
  base::Timestamp timestamp{};
  core::TraceContext trace_context{};
  DisplayMessageKind type = DisplayMessageKind::run_queued;
  base::Json payload{};
  std::optional<std::string> preview{};
  DisplayVisibility visibility = DisplayVisibility::public_;
  base::JsonObject metadata{};

  // A message stamped with the clock's current time; everything optional left unset.
  static DisplayMessage create(std::uint64_t sequence, std::string session_id, std::string run_id,
                               DisplayMessageKind kind, const base::Clock& clock = *base::system_clock());

  DisplayMessage with_preview(std::string_view text) &&;

  // Every field, JSON values compared exactly (1 is not 1.0): stores decide by it whether a
  // re-appended message repeats the stored one.
  friend bool operator==(const DisplayMessage& a, const DisplayMessage& b);

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using M = DisplayMessage;
    return std::make_tuple(
        field("schema", &M::schema).defaulted(), field("sequence", &M::sequence),
        field("session_id", &M::session_id), field("run_id", &M::run_id), field("agent_id", &M::agent_id),
        field("agent_name", &M::agent_name), field("timestamp", &M::timestamp),
        field("trace_context", &M::trace_context).defaulted().skip_if_default(), field("type", &M::type),
        field("payload", &M::payload).defaulted().skip_if_default(), field("preview", &M::preview),
        field("visibility", &M::visibility).defaulted(),
        field("metadata", &M::metadata).defaulted().skip_if_empty());
  }
};

// What a projection is given besides the stream record; never written.
struct DisplayProjectionContext {
  std::string session_id{};
  std::string run_id{};
  std::optional<std::string> agent_id{};
  std::optional<std::string> agent_name{};
  core::TraceContext trace_context{};
};

// Turns one raw stream record into the display messages it shows as (none when it has no display
// form). Shared between tasks; holds no per-call state.
class DisplayMessageProjector {
 public:
  virtual ~DisplayMessageProjector() = default;
  virtual boost::asio::awaitable<std::vector<DisplayMessage>> project(const DisplayProjectionContext& context,
                                                                      const AgentStreamRecord& record) const = 0;
};

}  // namespace quorvantis::stream

QUORVANTIS_DECLARE_RECORD(quorvantis::stream::DisplayMessage);
