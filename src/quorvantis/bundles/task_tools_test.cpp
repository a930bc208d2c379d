#include "quorvantis/bundles/task_tools.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/tools/dependency_assembly.hpp"

namespace quorvantis::bundles {
namespace {

// Tasks without their times, which the scenario checks apart.
base::Json task_payload_without_times(base::Json payload) {
  const auto strip = [](base::Json& task) {
    if (!task.is_object()) return;
    task.erase("created_at");
    task.erase("updated_at");
  };
  if (payload.contains("task")) strip(payload["task"]);
  for (auto& task : payload["tasks"]) strip(task);
  return payload;
}

struct TaskToolsFixture {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  context::AgentContext context;
  tools::ToolsetPtr toolset = task_tools();

  TaskToolsFixture() { context.tool_state.tasks = context::TaskManager(clock); }

  // Calls the tool as the run loop does: a store from its declaration and grant, then the write-back.
  tools::ToolOutcome call(std::string_view name, const base::Json& arguments) {
    for (const auto& tool : toolset->get_tools()) {
      if (tool->name() != name) continue;
      const auto assembly = tools::assemble_tool_dependencies(context, *tool);
      tools::ToolContext tool_context;
      tool_context.dependencies = assembly.store;
      auto outcome = async::block_on(tool->call(std::move(tool_context), arguments));
      assembly.apply_to(context);
      return outcome;
    }
    ADD_FAILURE() << "no tool " << name;
    return std::unexpected(tools::ToolError::not_found(std::string(name)));
  }
};

struct TaskScenarioRow {
  std::string_view tool;
  std::string_view arguments;
  // The payload without task times, or the error message when `error_kind` is set.
  std::string_view payload;
  std::string_view text;
  // The tasks whose updated time the call set.
  std::vector<std::string> touched;
  std::optional<tools::ToolError::Kind> error_kind{};
};

TEST(TaskTools, ScenarioOverAGrantedContext) {
  TaskToolsFixture fixture;
  attach_task_tool_grants(fixture.context);
  using Kind = tools::ToolError::Kind;

  // What "task_get" answers for task 2 while the list holds the three new tasks.
  constexpr std::string_view kTaskTwoPayload =
      R"({"task":{"id":"2","subject":"Write tests","description":"","status":"pending","metadata":{"value":"draft"}},
           "task_id":"2",
           "tasks":[{"id":"1","subject":"Plan","description":"Outline","status":"pending"},
                    {"id":"2","subject":"Write tests","description":"","status":"pending","metadata":{"value":"draft"}},
                    {"id":"3","subject":"Ship","description":"Release","status":"pending"}]})";
  const std::vector<TaskScenarioRow> rows{
      {"task_list", "{}", R"({"tasks":[]})", "No tasks found.", {}},
      {"task_create", R"({"subject":"Plan","description":"Outline"})",
       R"({"task":{"id":"1","subject":"Plan","description":"Outline","status":"pending"},
           "tasks":[{"id":"1","subject":"Plan","description":"Outline","status":"pending"}]})",
       "Task #1 created successfully: Plan", {"1"}},
      {"task_create", R"({"subject":"Write tests","description":"","metadata":"draft"})",
       R"({"task":{"id":"2","subject":"Write tests","description":"","status":"pending","metadata":{"value":"draft"}},
           "tasks":[{"id":"1","subject":"Plan","description":"Outline","status":"pending"},
                    {"id":"2","subject":"Write tests","description":"","status":"pending","metadata":{"value":"draft"}}]})",
       "Task #2 created successfully: Write tests", {"2"}},
      {"task_create", R"({"subject":"Ship","description":"Release","active_form":null,"metadata":null})",
       R"({"task":{"id":"3","subject":"Ship","description":"Release","status":"pending"},
           "tasks":[{"id":"1","subject":"Plan","description":"Outline","status":"pending"},
                    {"id":"2","subject":"Write tests","description":"","status":"pending","metadata":{"value":"draft"}},
                    {"id":"3","subject":"Ship","description":"Release","status":"pending"}]})",
       "Task #3 created successfully: Ship", {"3"}},
      // Hash signs and white space around the id name the same task.
      {"task_get", R"({"task_id":"#2"})",
       kTaskTwoPayload,
       "#2 [pending] Write tests", {}},
      {"task_get", R"({"task_id":" 2 "})",
       kTaskTwoPayload,
       "#2 [pending] Write tests", {}},
      {"task_get", R"({"task_id":"##2"})",
       kTaskTwoPayload,
       "#2 [pending] Write tests", {}},
      {"task_get", R"({"task_id":"# 2"})",
       R"({"task":null,"task_id":" 2",
           "tasks":[{"id":"1","subject":"Plan","description":"Outline","status":"pending"},
                    {"id":"2","subject":"Write tests","description":"","status":"pending","metadata":{"value":"draft"}},
                    {"id":"3","subject":"Ship","description":"Release","status":"pending"}]})",
       "Task # 2 not found", {}},
      {"task_get", R"({"task_id":"9"})",
       R"({"task":null,"task_id":"9",
           "tasks":[{"id":"1","subject":"Plan","description":"Outline","status":"pending"},
                    {"id":"2","subject":"Write tests","description":"","status":"pending","metadata":{"value":"draft"}},
                    {"id":"3","subject":"Ship","description":"Release","status":"pending"}]})",
       "Task #9 not found", {}},
      {"task_update", R"({"task_id":"1","status":"done"})",
       "invalid task status 'done'; expected one of: pending, in_progress, completed", "", {}, Kind::invalid_arguments},
      {"task_update", R"({"task_id":"1","status":"Completed","subject":"Changed"})",
       "invalid task status 'Completed'; expected one of: pending, in_progress, completed", "", {},
       Kind::invalid_arguments},
      // The update text reports the current status whatever changed.
      {"task_update", R"({"task_id":"1","status":"   ","subject":"Plan work","add_blocks":["#3","3",""]})",
       R"({"task":{"id":"1","subject":"Plan work","description":"Outline","status":"pending","blocks":["3"]},
           "task_id":"1",
           "tasks":[{"id":"1","subject":"Plan work","description":"Outline","status":"pending","blocks":["3"]},
                    {"id":"2","subject":"Write tests","description":"","status":"pending","metadata":{"value":"draft"}},
                    {"id":"3","subject":"Ship","description":"Release","status":"pending","blocked_by":["1"]}]})",
       "Updated task #1: status -> pending", {"1", "3"}},
      // A repeat changes no list; a missing id stays in `blocks`.
      {"task_update", R"({"task_id":"#1","add_blocks":["3","7"]})",
       R"({"task":{"id":"1","subject":"Plan work","description":"Outline","status":"pending","blocks":["3","7"]},
           "task_id":"1",
           "tasks":[{"id":"1","subject":"Plan work","description":"Outline","status":"pending","blocks":["3","7"]},
                    {"id":"2","subject":"Write tests","description":"","status":"pending","metadata":{"value":"draft"}},
                    {"id":"3","subject":"Ship","description":"Release","status":"pending","blocked_by":["1"]}]})",
       "Updated task #1: status -> pending", {"1", "3"}},
      // An update of a missing task changes no other task.
      {"task_update", R"({"task_id":"8","status":"completed","add_blocks":["2"],"add_blocked_by":["1"]})",
       R"({"task":null,"task_id":"8",
           "tasks":[{"id":"1","subject":"Plan work","description":"Outline","status":"pending","blocks":["3","7"]},
                    {"id":"2","subject":"Write tests","description":"","status":"pending","metadata":{"value":"draft"}},
                    {"id":"3","subject":"Ship","description":"Release","status":"pending","blocked_by":["1"]}]})",
       "Task #8 not found", {}},
      // A blank subject keeps the old one; an empty owner is stored.
      {"task_update", R"({"task_id":"2","subject":"  ","owner":"","add_blocked_by":["1"],"metadata":null})",
       R"({"task":{"id":"2","subject":"Write tests","description":"","status":"pending","owner":"",
                   "blocked_by":["1"],"metadata":{"value":"draft"}},
           "task_id":"2",
           "tasks":[{"id":"1","subject":"Plan work","description":"Outline","status":"pending","blocks":["3","7","2"]},
                    {"id":"2","subject":"Write tests","description":"","status":"pending","owner":"",
                     "blocked_by":["1"],"metadata":{"value":"draft"}},
                    {"id":"3","subject":"Ship","description":"Release","status":"pending","blocked_by":["1"]}]})",
       "Updated task #2: status -> pending", {"1", "2"}},
      {"task_list", "{}",
       R"({"tasks":[{"id":"1","subject":"Plan work","description":"Outline","status":"pending","blocks":["3","7","2"]},
                    {"id":"2","subject":"Write tests","description":"","status":"pending","owner":"",
                     "blocked_by":["1"],"metadata":{"value":"draft"}},
                    {"id":"3","subject":"Ship","description":"Release","status":"pending","blocked_by":["1"]}]})",
       "#1 [pending] Plan work\n#2 [pending] Write tests [blocked by #1]\n#3 [pending] Ship [blocked by #1]", {}},
      {"task_get", R"({"task_id":"1"})",
       R"({"task":{"id":"1","subject":"Plan work","description":"Outline","status":"pending","blocks":["3","7","2"]},
           "task_id":"1",
           "tasks":[{"id":"1","subject":"Plan work","description":"Outline","status":"pending","blocks":["3","7","2"]},
                    {"id":"2","subject":"Write tests","description":"","status":"pending","owner":"",
                     "blocked_by":["1"],"metadata":{"value":"draft"}},
                    {"id":"3","subject":"Ship","description":"Release","status":"pending","blocked_by":["1"]}]})",
       "#1 [pending] Plan work\nDescription: Outline\nBlocks: #3, #7, #2", {}},
      // Completing task 1 unblocks what it blocks.
      {"task_update", R"({"task_id":"1","status":" completed ","owner":"Ann","metadata":{"k":null}})",
       R"({"task":{"id":"1","subject":"Plan work","description":"Outline","status":"completed","owner":"Ann",
                   "blocks":["3","7","2"],"metadata":{"k":null}},
           "task_id":"1",
           "tasks":[{"id":"1","subject":"Plan work","description":"Outline","status":"completed","owner":"Ann",
                     "blocks":["3","7","2"],"metadata":{"k":null}},
                    {"id":"2","subject":"Write tests","description":"","status":"pending","owner":"",
                     "metadata":{"value":"draft"}},
                    {"id":"3","subject":"Ship","description":"Release","status":"pending"}]})",
       "Updated task #1: status -> completed", {"1", "2", "3"}},
      // Completing it again touches no other task.
      {"task_update", R"({"task_id":"1","status":"completed","metadata":{"k":1}})",
       R"({"task":{"id":"1","subject":"Plan work","description":"Outline","status":"completed","owner":"Ann",
                   "blocks":["3","7","2"],"metadata":{"k":1}},
           "task_id":"1",
           "tasks":[{"id":"1","subject":"Plan work","description":"Outline","status":"completed","owner":"Ann",
                     "blocks":["3","7","2"],"metadata":{"k":1}},
                    {"id":"2","subject":"Write tests","description":"","status":"pending","owner":"",
                     "metadata":{"value":"draft"}},
                    {"id":"3","subject":"Ship","description":"Release","status":"pending"}]})",
       "Updated task #1: status -> completed", {"1"}},
      {"task_update", R"({"task_id":"2","status":"in_progress","active_form":"Writing tests"})",
       R"({"task":{"id":"2","subject":"Write tests","description":"","status":"in_progress",
                   "active_form":"Writing tests","owner":"","metadata":{"value":"draft"}},
           "task_id":"2",
           "tasks":[{"id":"1","subject":"Plan work","description":"Outline","status":"completed","owner":"Ann",
                     "blocks":["3","7","2"],"metadata":{"k":1}},
                    {"id":"2","subject":"Write tests","description":"","status":"in_progress",
                     "active_form":"Writing tests","owner":"","metadata":{"value":"draft"}},
                    {"id":"3","subject":"Ship","description":"Release","status":"pending"}]})",
       "Updated task #2: status -> in_progress", {"2"}},
      {"task_list", "{}",
       R"({"tasks":[{"id":"1","subject":"Plan work","description":"Outline","status":"completed","owner":"Ann",
                     "blocks":["3","7","2"],"metadata":{"k":1}},
                    {"id":"2","subject":"Write tests","description":"","status":"in_progress",
                     "active_form":"Writing tests","owner":"","metadata":{"value":"draft"}},
                    {"id":"3","subject":"Ship","description":"Release","status":"pending"}]})",
       "#1 [completed] Plan work\n#2 [in_progress: Writing tests] Write tests\n#3 [pending] Ship", {}},
  };

  for (std::size_t index = 0; index < rows.size(); ++index) {
    const auto& row = rows[index];
    SCOPED_TRACE(::testing::Message() << "row " << index << ": " << row.tool << " " << row.arguments);
    fixture.clock->advance(std::chrono::seconds(1));
    const auto before = fixture.context.tool_state.tasks.list_all();
    const auto outcome = fixture.call(row.tool, base::Json::parse(row.arguments));
    if (row.error_kind) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind(), *row.error_kind);
      EXPECT_EQ(outcome.error().tool_name(), row.tool);
      EXPECT_EQ(outcome.error().message(), row.payload);
    } else {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
      EXPECT_EQ(outcome->value.at("operation"), row.tool);
      EXPECT_EQ(task_payload_without_times(outcome->value.at("payload")), base::Json::parse(row.payload));
      EXPECT_EQ(outcome->user_content, base::Json(row.text));
      EXPECT_FALSE(outcome->app_value || outcome->model_content);
      EXPECT_TRUE(outcome->metadata.empty() && outcome->private_metadata.empty());
    }
    std::vector<std::string> touched;
    for (const auto& task : fixture.context.tool_state.tasks.list_all()) {
      const auto old = std::ranges::find(before, task.id, &context::Task::id);
      if (old == before.end() || old->updated_at != task.updated_at) touched.push_back(task.id);
    }
    EXPECT_EQ(touched, row.touched);
  }
}

TEST(TaskTools, DetailTextLooksAtNoOtherTask) {
  context::Task task;
  task.id = "2";
  task.subject = "Write tests";
  task.description = "  ";
  task.owner = " ";
  task.blocked_by = {"1", "2"};
  task.status = context::TaskStatus::completed;
  // Its own id is the only completed blocker it can see.
  EXPECT_EQ(task_detail_text(task), "#2 [completed] Write tests [blocked by #1]\nBlocked By: #1, #2");
  task.status = context::TaskStatus::in_progress;
  task.active_form = "";
  task.owner = "Bo";
  EXPECT_EQ(task_detail_text(task), "#2 [in_progress: ] Write tests [blocked by #1, #2]\nOwner: Bo\nBlocked By: #1, #2");
}

TEST(TaskTools, EveryToolFailsWithoutTheGrant) {
  TaskToolsFixture fixture;
  const std::vector<std::pair<std::string_view, std::string_view>> calls{
      {"task_create", R"({"subject":"a","description":"b"})"},
      {"task_get", R"({"task_id":"1"})"},
      {"task_update", R"({"task_id":"1","status":"nonsense"})"},
      {"task_list", "{}"}};
  for (const auto& [name, arguments] : calls) {
    const auto outcome = fixture.call(name, base::Json::parse(arguments));
    ASSERT_FALSE(outcome.has_value()) << name;
    EXPECT_EQ(outcome.error().kind(), tools::ToolError::Kind::execution) << name;
    EXPECT_EQ(outcome.error().tool_name(), name);
    EXPECT_EQ(outcome.error().message(), "task context capability was not installed for this tool");
  }
  EXPECT_TRUE(fixture.context.tool_state.tasks.empty());
}

TEST(TaskTools, GrantsTheFourToolsTheTaskCapability) {
  context::AgentContext context;
  attach_task_tool_grants(context);
  const auto granted = context::ToolCapabilityGrant{}.with_context_capabilities({"quorvantis.context.tasks"});
  for (const auto* name : {"task_create", "task_get", "task_update", "task_list"}) {
    EXPECT_EQ(context::tool_capability_grant(context, name), granted) << name;
  }
  EXPECT_EQ(context::tool_capability_grant(context, "view"), context::ToolCapabilityGrant{});
}

TEST(TaskTools, ToolsetGolden) {
  const auto toolset = task_tools();
  EXPECT_EQ(toolset->name(), "task");
  EXPECT_EQ(toolset->id(), "task");
  EXPECT_FALSE(toolset->max_retries() || toolset->timeout_ms());
  EXPECT_NE(task_tools(), toolset);

  const auto instructions = toolset->get_instructions();
  ASSERT_EQ(instructions.size(), 1u);
  EXPECT_EQ(instructions[0].group, "task-manager");
  const std::string expected_instruction =
      "<task-manager-guidelines>\n\n<when-to-use-tasks>\nUse task tools when:\n"
      "- The request has multiple meaningful steps, files, modules, phases, or validation gates.\n"
      "- Work can be split across dependencies or parallel tracks.\n"
      "- Progress needs to survive context changes, long runs, interruptions, or delegated subagent work.\n\n"
      "Do not create tasks for a single direct action, quick lookup, tiny edit, or answer that can be completed "
      "immediately. If there is only one real task, it is usually better to do it directly without `task_create`.\n"
      "</when-to-use-tasks>\n\n<task-granularity>\nWhen you do create tasks:\n"
      "- Write task content in the user's language.\n"
      "- Make each task specific enough to execute and verify.\n"
      "- Prefer concrete outcomes over process labels.\n"
      "- Avoid vague umbrella tasks such as \"finish the request\", \"handle the project\", or \"do the work\".\n"
      "- If a broad task is necessary, immediately decompose it into concrete tasks before starting.\n"
      "- Do not split into busywork; each task should represent meaningful progress.\n"
      "</task-granularity>\n\n<workflow>\nStatus: pending -> in_progress -> completed.\n"
      "- Set in_progress only when actively working on that task.\n"
      "- Set completed immediately after finishing and verifying the task.\n"
      "- Completed tasks automatically unblock dependents.\n"
      "- Do not update status for every tiny internal action; use task updates for meaningful state changes.\n"
      "</workflow>\n\n<dependencies>\n- Set up dependencies early when planning.\n"
      "- Add dependencies only for true blockers, not every sequential preference.\n"
      "</dependencies>\n\n<delegation-coordination>\n"
      "Task planning can help identify independent work for subagents.\n"
      "- Create tasks for parallel tracks before delegating when it improves coordination.\n"
      "- Follow the delegate tool's own execution model; task instructions do not define whether delegate is "
      "blocking or asynchronous.\n"
      "- When subagent results arrive, update the relevant task with outcome, changed files, tests, and risks.\n"
      "</delegation-coordination>\n\n</task-manager-guidelines>";
  EXPECT_EQ(instructions[0].content, expected_instruction);
  EXPECT_EQ(std::ranges::count(expected_instruction, '\n'), 41);

  const auto expected_metadata = base::Json::parse(R"({
    "auto_inherit": true, "bundle": "task",
    "quorvantis_tool_dependencies": {"context_capabilities": ["quorvantis.context.tasks"], "host_capabilities": [],
                                     "profile": "strict", "shell_environment": false}})");
  const std::vector<std::tuple<std::string, std::string, bool>> expected_tools{
      {"task_create", "Create a new task. Task status defaults to pending.", true},
      {"task_get", "Get task details by ID.", false},
      {"task_update", "Update task status, content, or dependencies.", true},
      {"task_list", "List all tasks and their status.", false}};
  const auto task_tool_list = toolset->get_tools();
  ASSERT_EQ(task_tool_list.size(), expected_tools.size());
  for (std::size_t index = 0; index < expected_tools.size(); ++index) {
    const auto& [name, description, sequential] = expected_tools[index];
    const auto& tool = *task_tool_list[index];
    EXPECT_EQ(tool.name(), name);
    EXPECT_EQ(tool.description(), description);
    EXPECT_EQ(tool.sequential().value_or(false), sequential) << name;
    EXPECT_EQ(tool.strict_schema(), std::nullopt) << name;
    EXPECT_EQ(base::Json(tool.metadata()), expected_metadata) << name;
  }
  const auto update_schema = task_tool_list[2]->parameters_schema();
  EXPECT_EQ(update_schema.at("properties").at("add_blocks").at("description"), "Task IDs that this task blocks.");
  EXPECT_EQ(update_schema.at("required"), base::Json::array({"task_id"}));
}

}  // namespace
}  // namespace quorvantis::bundles
