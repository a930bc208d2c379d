#pragma once
// The task tools: the model keeps a task list for its agent (create, read, update, list) through the
// per-call task handle of the agent context. The tools hold no state of their own; every answer is
// an operation record {"operation", "payload"} for the model and a short text as user content.

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/context_handle.hpp"
#include "quorvantis/context/task_manager.hpp"
#include "quorvantis/tools/error.hpp"
#include "quorvantis/tools/tool.hpp"
#include "quorvantis/tools/toolset.hpp"

namespace quorvantis::bundles {

inline constexpr std::string_view kTaskToolsetName = "task";
inline constexpr std::string_view kTaskBundle = "task";
inline constexpr std::string_view kTaskInstructionGroup = "task-manager";

inline constexpr std::string_view kTaskCreateToolName = "task_create";
inline constexpr std::string_view kTaskGetToolName = "task_get";
inline constexpr std::string_view kTaskUpdateToolName = "task_update";
inline constexpr std::string_view kTaskListToolName = "task_list";
// The tools `attach_task_tool_grants` grants the task capability, in the order it grants them.
inline constexpr std::array<std::string_view, 4> kTaskToolNames{kTaskCreateToolName, kTaskGetToolName,
                                                                kTaskUpdateToolName, kTaskListToolName};

inline constexpr std::string_view kMissingTaskCapabilityMessage =
    "task context capability was not installed for this tool";
inline constexpr std::string_view kNoTasksFoundText = "No tasks found.";

// The model-facing guidelines of the toolset.
extern const std::string_view kTaskManagerInstruction;

struct TaskCreateArgs {
  std::string subject;
  std::string description;
  std::optional<std::string> active_form;
  std::optional<base::Json> metadata;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("subject", &TaskCreateArgs::subject).described("Task title in imperative form."),
        field("description", &TaskCreateArgs::description).described("Detailed task description."),
        field("active_form", &TaskCreateArgs::active_form)
            .described("Present progressive form shown during `in_progress`."),
        field("metadata", &TaskCreateArgs::metadata).described("Optional additional metadata."));
  }
};

struct TaskIdArgs {
  std::string task_id;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("task_id", &TaskIdArgs::task_id).described("The task ID to retrieve."));
  }
};

struct TaskUpdateArgs {
  std::string task_id;
  std::optional<std::string> status;
  std::optional<std::string> subject;
  std::optional<std::string> description;
  std::optional<std::string> active_form;
  std::optional<std::string> owner;
  std::optional<std::vector<std::string>> add_blocks;
  std::optional<std::vector<std::string>> add_blocked_by;
  std::optional<base::Json> metadata;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using A = TaskUpdateArgs;
    return std::make_tuple(field("task_id", &A::task_id).described("The task ID to update."),
                           field("status", &A::status).described("New task status."),
                           field("subject", &A::subject).described("New task title."),
                           field("description", &A::description).described("New task description."),
                           field("active_form", &A::active_form).described("New present progressive form."),
                           field("owner", &A::owner).described("Task owner or assignee."),
                           field("add_blocks", &A::add_blocks).described("Task IDs that this task blocks."),
                           field("add_blocked_by", &A::add_blocked_by).described("Task IDs that block this task."),
                           field("metadata", &A::metadata).described("Metadata to merge into task."));
  }
};

// A fresh "task" toolset: task_create, task_get, task_update, task_list and their guidelines.
tools::ToolsetPtr task_tools();

// Grants each task tool the context capability that hands it the call's task handle.
void attach_task_tool_grants(context::AgentContext& context);

// The call's task handle, or the execution error naming `tool_name`.
std::expected<std::shared_ptr<context::TaskContextHandle>, tools::ToolError> task_handle(
    const tools::ToolContext& tool_context, std::string_view tool_name);

// Absent or null gives {}, an object itself, any other value {"value": value}.
base::JsonObject value_to_metadata(const std::optional<base::Json>& value);

// {"operation": tool name, "payload": payload} with the message as user content.
tools::ToolResult task_result(std::string_view tool_name, base::Json payload, std::string message);

// "#{id} [{status label}] {subject}", with " [blocked by #a, #b]" for blockers not completed in `tasks`.
std::string task_summary_line(const context::Task& task, const std::vector<context::Task>& tasks);
// One summary line per task, or "No tasks found.".
std::string task_list_text(const std::vector<context::Task>& tasks);
// The summary line judged against the task alone, then description, owner and link lines.
std::string task_detail_text(const context::Task& task);
// "status -> {status}".
std::string task_update_summary(const context::Task& task);

}  // namespace quorvantis::bundles
