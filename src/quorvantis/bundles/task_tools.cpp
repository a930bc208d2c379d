#include "quorvantis/bundles/task_tools.hpp"

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/bundles/helpers.hpp"
#include "quorvantis/context/tool_dependencies.hpp"

namespace quorvantis::bundles {

const std::string_view kTaskManagerInstruction =
    "<task-manager-guidelines>\n"
    "\n"
    "<when-to-use-tasks>\n"
    "Use task tools when:\n"
    "- The request has multiple meaningful steps, files, modules, phases, or validation gates.\n"
    "- Work can be split across dependencies or parallel tracks.\n"
    "- Progress needs to survive context changes, long runs, interruptions, or delegated subagent work.\n"
    "\n"
    "Do not create tasks for a single direct action, quick lookup, tiny edit, or answer that can be completed "
    "immediately. If there is only one real task, it is usually better to do it directly without `task_create`.\n"
    "</when-to-use-tasks>\n"
    "\n"
    "<task-granularity>\n"
    "When you do create tasks:\n"
    "- Write task content in the user's language.\n"
    "- Make each task specific enough to execute and verify.\n"
    "- Prefer concrete outcomes over process labels.\n"
    "- Avoid vague umbrella tasks such as \"finish the request\", \"handle the project\", or \"do the work\".\n"
    "- If a broad task is necessary, immediately decompose it into concrete tasks before starting.\n"
    "- Do not split into busywork; each task should represent meaningful progress.\n"
    "</task-granularity>\n"
    "\n"
    "<workflow>\n"
    "Status: pending -> in_progress -> completed.\n"
    "- Set in_progress only when actively working on that task.\n"
    "- Set completed immediately after finishing and verifying the task.\n"
    "- Completed tasks automatically unblock dependents.\n"
    "- Do not update status for every tiny internal action; use task updates for meaningful state changes.\n"
    "</workflow>\n"
    "\n"
    "<dependencies>\n"
    "- Set up dependencies early when planning.\n"
    "- Add dependencies only for true blockers, not every sequential preference.\n"
    "</dependencies>\n"
    "\n"
    "<delegation-coordination>\n"
    "Task planning can help identify independent work for subagents.\n"
    "- Create tasks for parallel tracks before delegating when it improves coordination.\n"
    "- Follow the delegate tool's own execution model; task instructions do not define whether delegate is "
    "blocking or asynchronous.\n"
    "- When subagent results arrive, update the relevant task with outcome, changed files, tests, and risks.\n"
    "</delegation-coordination>\n"
    "\n"
    "</task-manager-guidelines>";

namespace {

constexpr std::string_view kTaskCreateDescription = "Create a new task. Task status defaults to pending.";
constexpr std::string_view kTaskGetDescription = "Get task details by ID.";
constexpr std::string_view kTaskUpdateDescription = "Update task status, content, or dependencies.";
constexpr std::string_view kTaskListDescription = "List all tasks and their status.";

constexpr std::string_view kTaskCreatedTemplate = "Task #{} created successfully: {}";
constexpr std::string_view kTaskNotFoundTemplate = "Task #{} not found";
constexpr std::string_view kTaskUpdatedTemplate = "Updated task #{}: {}";
constexpr std::string_view kTaskStatusSummaryTemplate = "status -> {}";
constexpr std::string_view kInvalidTaskStatusTemplate =
    "invalid task status '{}'; expected one of: pending, in_progress, completed";
constexpr std::string_view kTaskSummaryLineTemplate = "#{} [{}] {}";
constexpr std::string_view kTaskBlockedBySuffixTemplate = " [blocked by #{}]";
constexpr std::string_view kTaskInProgressLabelTemplate = "in_progress: {}";
constexpr std::string_view kTaskDescriptionLineTemplate = "Description: {}";
constexpr std::string_view kTaskOwnerLineTemplate = "Owner: {}";
constexpr std::string_view kTaskBlockedByLineTemplate = "Blocked By: #{}";
constexpr std::string_view kTaskBlocksLineTemplate = "Blocks: #{}";
constexpr std::string_view kTaskIdSeparator = ", #";

bool task_text_blank(std::string_view text) { return base::trim_white_space(text).empty(); }

std::string task_status_label(const context::Task& task) {
  if (task.status == context::TaskStatus::in_progress && task.active_form) {
    return fmt::format(fmt::runtime(kTaskInProgressLabelTemplate), *task.active_form);
  }
  return std::string(context::to_string(task.status));
}

base::Json task_list_json(const std::vector<context::Task>& tasks) {
  base::Json list = base::Json::array();
  for (const auto& task : tasks) list.push_back(base::to_json(task));
  return list;
}

base::Json task_or_null_json(const std::optional<context::Task>& task) {
  return task ? base::to_json(*task) : base::Json(nullptr);
}

std::string task_not_found_text(std::string_view id) { return fmt::format(fmt::runtime(kTaskNotFoundTemplate), id); }

base::JsonObject task_tool_metadata() {
  static constexpr std::array<std::string_view, 1> kContextCapabilities{context::kTasksCapability};
  auto requirements = strict_tool_requirements({}).with_context_capabilities(kContextCapabilities);
  return tool_metadata_with_dependencies(kTaskBundle, true, false, requirements);
}

boost::asio::awaitable<tools::ToolOutcome> run_task_create(tools::ToolContext tool_context, TaskCreateArgs args) {
  auto metadata = value_to_metadata(args.metadata);
  auto handle = task_handle(tool_context, kTaskCreateToolName);
  if (!handle) co_return base::forward_error(handle);
  auto [task, tasks] = (*handle)->update([&](context::TaskManager& manager) {
    auto created = manager.create(std::move(args.subject), std::move(args.description), std::move(args.active_form),
                                  std::move(metadata));
    return std::pair{std::move(created), manager.list_all()};
  });
  auto message = fmt::format(fmt::runtime(kTaskCreatedTemplate), task.id, task.subject);
  base::Json payload{{"task", base::to_json(task)}, {"tasks", task_list_json(tasks)}};
  co_return task_result(kTaskCreateToolName, std::move(payload), std::move(message));
}

boost::asio::awaitable<tools::ToolOutcome> run_task_get(tools::ToolContext tool_context, TaskIdArgs args) {
  const std::string id = context::normalize_task_id(args.task_id);
  auto handle = task_handle(tool_context, kTaskGetToolName);
  if (!handle) co_return base::forward_error(handle);
  const auto tasks = (*handle)->snapshot();
  std::optional<context::Task> found;
  for (const auto& task : tasks) {
    if (context::normalize_task_id(task.id) == id) {
      found = task;
      break;
    }
  }
  auto message = found ? task_detail_text(*found) : task_not_found_text(id);
  base::Json payload{{"task", task_or_null_json(found)}, {"task_id", id}, {"tasks", task_list_json(tasks)}};
  co_return task_result(kTaskGetToolName, std::move(payload), std::move(message));
}

boost::asio::awaitable<tools::ToolOutcome> run_task_update(tools::ToolContext tool_context, TaskUpdateArgs args) {
  const std::string id = context::normalize_task_id(args.task_id);
  auto handle = task_handle(tool_context, kTaskUpdateToolName);
  if (!handle) co_return base::forward_error(handle);

  context::TaskUpdate changes;
  changes.metadata = value_to_metadata(args.metadata);
  if (args.status && !task_text_blank(*args.status)) {
    changes.status = context::parse_task_status(*args.status);
    if (!changes.status) {
      co_return std::unexpected(tools::ToolError::invalid_arguments(
          std::string(kTaskUpdateToolName), fmt::format(fmt::runtime(kInvalidTaskStatusTemplate), *args.status)));
    }
  }
  changes.subject = std::move(args.subject);
  changes.description = std::move(args.description);
  if (args.active_form) changes.active_form = std::optional<std::string>(std::move(*args.active_form));
  if (args.owner) changes.owner = std::optional<std::string>(std::move(*args.owner));
  changes.add_blocks = std::move(args.add_blocks);
  changes.add_blocked_by = std::move(args.add_blocked_by);

  auto [task, tasks] = (*handle)->update([&](context::TaskManager& manager) {
    auto updated = manager.update(id, changes);
    return std::pair{std::move(updated), manager.list_all()};
  });
  auto message = task ? fmt::format(fmt::runtime(kTaskUpdatedTemplate), task->id, task_update_summary(*task))
                      : task_not_found_text(id);
  base::Json payload{{"task", task_or_null_json(task)}, {"task_id", id}, {"tasks", task_list_json(tasks)}};
  co_return task_result(kTaskUpdateToolName, std::move(payload), std::move(message));
}

boost::asio::awaitable<tools::ToolOutcome> run_task_list(tools::ToolContext tool_context, tools::EmptyToolArgs) {
  auto handle = task_handle(tool_context, kTaskListToolName);
  if (!handle) co_return base::forward_error(handle);
  const auto tasks = (*handle)->snapshot();
  co_return task_result(kTaskListToolName, base::Json{{"tasks", task_list_json(tasks)}}, task_list_text(tasks));
}

}  // namespace

tools::ToolsetPtr task_tools() {
  std::vector<tools::ToolPtr> task_tool_list{
      static_sequential_tool_with_metadata<TaskCreateArgs>(std::string(kTaskCreateToolName),
                                                           std::string(kTaskCreateDescription), task_tool_metadata(),
                                                           run_task_create),
      static_tool_with_metadata<TaskIdArgs>(std::string(kTaskGetToolName), std::string(kTaskGetDescription),
                                            task_tool_metadata(), run_task_get),
      static_sequential_tool_with_metadata<TaskUpdateArgs>(std::string(kTaskUpdateToolName),
                                                           std::string(kTaskUpdateDescription), task_tool_metadata(),
                                                           run_task_update),
      static_tool_with_metadata<tools::EmptyToolArgs>(std::string(kTaskListToolName), std::string(kTaskListDescription),
                                                      task_tool_metadata(), run_task_list),
  };
  return std::make_shared<tools::StaticToolset>(
      tools::StaticToolset(std::string(kTaskToolsetName))
          .with_id(std::string(kTaskToolsetName))
          .with_tools(std::move(task_tool_list))
          .with_instruction(tools::ToolInstruction(std::string(kTaskInstructionGroup), std::string(kTaskManagerInstruction))));
}

void attach_task_tool_grants(context::AgentContext& context) {
  for (const auto name : kTaskToolNames) {
    context::grant_tool_capabilities(
        context, std::string(name),
        context::ToolCapabilityGrant{}.with_context_capabilities({std::string(context::kTasksCapability)}));
  }
}

std::expected<std::shared_ptr<context::TaskContextHandle>, tools::ToolError> task_handle(
    const tools::ToolContext& tool_context, std::string_view tool_name) {
  auto handle = tool_context.dependencies.get<context::TaskContextHandle>();
  if (!handle) return std::unexpected(tool_execution_error(tool_name, std::string(kMissingTaskCapabilityMessage)));
  return handle;
}

base::JsonObject value_to_metadata(const std::optional<base::Json>& value) {
  if (!value || value->is_null()) return {};
  if (value->is_object()) return value->get<base::JsonObject>();
  return base::JsonObject{{"value", *value}};
}

tools::ToolResult task_result(std::string_view tool_name, base::Json payload, std::string message) {
  return operation(tool_name, std::move(payload)).with_user_content(base::Json(std::move(message)));
}

std::string task_summary_line(const context::Task& task, const std::vector<context::Task>& tasks) {
  std::vector<std::string_view> open_blockers;
  for (const auto& blocker : task.blocked_by) {
    const bool completed = std::ranges::any_of(tasks, [&](const context::Task& other) {
      return other.id == blocker && other.status == context::TaskStatus::completed;
    });
    if (!completed) open_blockers.push_back(blocker);
  }
  auto line = fmt::format(fmt::runtime(kTaskSummaryLineTemplate), task.id, task_status_label(task), task.subject);
  if (!open_blockers.empty()) {
    line += fmt::format(fmt::runtime(kTaskBlockedBySuffixTemplate), fmt::join(open_blockers, kTaskIdSeparator));
  }
  return line;
}

std::string task_list_text(const std::vector<context::Task>& tasks) {
  if (tasks.empty()) return std::string(kNoTasksFoundText);
  std::vector<std::string> lines;
  lines.reserve(tasks.size());
  for (const auto& task : tasks) lines.push_back(task_summary_line(task, tasks));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string task_detail_text(const context::Task& task) {
  std::vector<std::string> lines{task_summary_line(task, {task})};
  if (!task_text_blank(task.description)) {
    lines.push_back(fmt::format(fmt::runtime(kTaskDescriptionLineTemplate), task.description));
  }
  if (task.owner && !task_text_blank(*task.owner)) {
    lines.push_back(fmt::format(fmt::runtime(kTaskOwnerLineTemplate), *task.owner));
  }
  if (!task.blocked_by.empty()) {
    lines.push_back(fmt::format(fmt::runtime(kTaskBlockedByLineTemplate), fmt::join(task.blocked_by, kTaskIdSeparator)));
  }
  if (!task.blocks.empty()) {
    lines.push_back(fmt::format(fmt::runtime(kTaskBlocksLineTemplate), fmt::join(task.blocks, kTaskIdSeparator)));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string task_update_summary(const context::Task& task) {
  return fmt::format(fmt::runtime(kTaskStatusSummaryTemplate), context::to_string(task.status));
}

}  // namespace quorvantis::bundles
