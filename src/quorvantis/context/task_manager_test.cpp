#include "quorvantis/context/task_manager.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quorvantis::context {
namespace {

using base::Json;

class TaskManagerTest : public ::testing::Test {
 protected:
  base::Timestamp at(std::int64_t seconds) { return base::Timestamp{} + std::chrono::seconds(seconds); }

  // Makes tasks "1".."n" at time 1, then moves the clock to time 2.
  TaskManager with_tasks(int n) {
    clock_->set(at(1));
    TaskManager manager(clock_);
    for (int i = 0; i < n; ++i) manager.create("task", "do it");
    clock_->set(at(2));
    return manager;
  }

  static std::vector<std::string> ids_of(const std::vector<Task>& tasks) {
    std::vector<std::string> ids;
    for (const auto& task : tasks) ids.push_back(task.id);
    return ids;
  }

  // A manager holding bare tasks under the given keys.
  TaskManager keyed(const std::vector<std::string>& keys) {
    TaskManager manager(clock_);
    for (const auto& key : keys) {
      Task task;
      task.id = key;
      manager.tasks().emplace(key, task);
    }
    return manager;
  }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
};

TEST(TaskIds, Normalize) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" #12 ", "12"}, {"##12", "12"}, {"\u00a0\t12\u3000", "12"}, {" # 12", " 12"},
      {"#", ""},       {"abc", "abc"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_task_id(input), expected) << input;
}

TEST(TaskIds, SortKey) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::pair<std::string, TaskSortKey>> cases = {
      {"12", {0, 12, ""}},
      {"#2", {0, 2, ""}},
      {"+5", {0, 5, ""}},
      {"007", {0, 7, ""}},
      {"18446744073709551615", {0, max, ""}},
      {"18446744073709551616", {1, 0, "18446744073709551616"}},
      {"+", {1, 0, "+"}},
      {"-1", {1, 0, "-1"}},
      {" a ", {1, 0, " a "}},
      {"1.5", {1, 0, "1.5"}},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(task_sort_key(id), expected) << id;
}

TEST(TaskIds, ExtendUnique) {
  std::vector<std::string> list = {"#1", "2"};
  extend_unique(list, nullptr);
  EXPECT_EQ(list, (std::vector<std::string>{"#1", "2"}));
  const std::vector<std::string> items = {" #4", "4", "", "2", "#1", " "};
  extend_unique(list, &items);
  EXPECT_EQ(list, (std::vector<std::string>{"#1", "2", "4", "1"}));
}

TEST(TaskStatusText, ParseAndDisplay) {
  EXPECT_EQ(parse_task_status(" in_progress\n"), TaskStatus::in_progress);
  EXPECT_EQ(parse_task_status("Completed"), std::nullopt);
  EXPECT_EQ(parse_task_status("in progress"), std::nullopt);
  EXPECT_EQ(to_string(TaskStatus::completed), "completed");
}

TEST_F(TaskManagerTest, NextId) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "1"},
      {{"1", "3", "#7", "abc"}, "8"},
      {{"+5"}, "6"},
      {{"007"}, "8"},
      {{"abc", "-4"}, "1"},
      {{"18446744073709551615"}, "18446744073709551615"},
  };
  for (const auto& [keys, expected] : cases) EXPECT_EQ(keyed(keys).next_id(), expected);
}

TEST_F(TaskManagerTest, CreateStampsAndStores) {
  clock_->set(at(5));
  TaskManager manager(clock_);
  Task task = manager.create(" Plan ", "write it", std::string("Planning"), {{"k", 1}});
  EXPECT_EQ(task.id, "1");
  EXPECT_EQ(task.subject, " Plan ");
  EXPECT_EQ(task.status, TaskStatus::pending);
  EXPECT_EQ(task.active_form, "Planning");
  EXPECT_EQ(Json(task.metadata), (Json{{"k", 1}}));
  EXPECT_EQ(task.created_at, at(5));
  EXPECT_EQ(task.updated_at, at(5));
  EXPECT_EQ(*manager.get("1"), task);
  EXPECT_EQ(manager.create("b", "c").id, "2");
}

TEST_F(TaskManagerTest, CreateAtTheLargestIdNeverOverwrites) {
  TaskManager manager = keyed({"18446744073709551615", "1", "+2", "4"});
  Task task = manager.create("new", "one");
  EXPECT_EQ(task.id, "3");
  EXPECT_EQ(manager.get("18446744073709551615")->subject, "");
  EXPECT_EQ(manager.tasks().size(), 5u);
  EXPECT_EQ(manager.create("again", "two").id, "5");
}

TEST_F(TaskManagerTest, UpdateAddressesNormalisedIds) {
  for (std::string address : {"#3", " 3 ", "3"}) {
    TaskManager manager = with_tasks(3);
    auto updated = manager.update(address, {.status = TaskStatus::in_progress});
    ASSERT_TRUE(updated) << address;
    EXPECT_EQ(updated->id, "3");
    EXPECT_EQ(manager.get("3")->status, TaskStatus::in_progress);
    EXPECT_EQ(manager.get("3")->updated_at, at(2));
  }
  TaskManager manager = with_tasks(3);
  const TaskManager before = manager;
  EXPECT_EQ(manager.update("9", {.status = TaskStatus::completed}), std::nullopt);
  EXPECT_EQ(manager.update("x", {.subject = "s"}), std::nullopt);
  EXPECT_EQ(manager, before);
}

TEST_F(TaskManagerTest, UpdateFields) {
  TaskManager manager = with_tasks(1);
  manager.update("1", {.active_form = std::optional<std::string>("Doing"), .owner = "me"});
  auto task = manager.update("1", {.subject = "   ",
                                   .description = " new text ",
                                   .owner = std::optional<std::string>{},
                                   .metadata = base::JsonObject{{"a", nullptr}, {"b", 2}}});
  EXPECT_EQ(task->subject, "task");
  EXPECT_EQ(task->description, " new text ");
  EXPECT_EQ(task->active_form, "Doing");
  EXPECT_EQ(task->owner, std::nullopt);
  task = manager.update("1", {.metadata = base::JsonObject{{"b", 3}}});
  EXPECT_EQ(Json(task->metadata), (Json{{"a", nullptr}, {"b", 3}}));
  EXPECT_EQ(task->updated_at, at(2));
}

TEST_F(TaskManagerTest, LinksAreKeptInStep) {
  TaskManager manager = with_tasks(4);
  auto three = manager.update("3", {.add_blocks = std::vector<std::string>{" #4", "4", "", "9"}});
  EXPECT_EQ(three->blocks, (std::vector<std::string>{"4", "9"}));
  EXPECT_EQ(manager.get("4")->blocked_by, (std::vector<std::string>{"3"}));
  EXPECT_EQ(manager.get("4")->updated_at, at(2));
  EXPECT_EQ(manager.get("9"), nullptr);

  clock_->set(at(3));
  manager.update("#1", {.add_blocked_by = std::vector<std::string>{"2", "1"}});
  EXPECT_EQ(manager.get("1")->blocked_by, (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(manager.get("1")->blocks, (std::vector<std::string>{"1"}));
  EXPECT_EQ(manager.get("2")->blocks, (std::vector<std::string>{"1"}));
  EXPECT_EQ(manager.get("2")->updated_at, at(3));
  EXPECT_EQ(manager.get("4")->updated_at, at(2));
}

TEST_F(TaskManagerTest, CompletionUnblocksOnlyWhenNewlyCompleting) {
  TaskManager manager = with_tasks(4);
  manager.update("3", {.add_blocks = std::vector<std::string>{"4"}});
  manager.tasks().at("2").blocked_by.push_back("3");  // not in task 3's blocks
  manager.update("3", {.status = TaskStatus::completed});
  EXPECT_TRUE(manager.get("4")->blocked_by.empty());
  EXPECT_EQ(manager.get("3")->blocks, (std::vector<std::string>{"4"}));
  EXPECT_EQ(manager.get("2")->blocked_by, (std::vector<std::string>{"3"}));

  // Linked again after completion: completing again does not touch task 4.
  manager.tasks().at("4").blocked_by.push_back("3");
  clock_->set(at(9));
  manager.update("3", {.status = TaskStatus::completed});
  EXPECT_EQ(manager.get("4")->blocked_by, (std::vector<std::string>{"3"}));
  EXPECT_EQ(manager.get("4")->updated_at, at(2));

  // Reopening restores nothing; completing again from pending unblocks anew.
  manager.update("3", {.status = TaskStatus::pending});
  EXPECT_EQ(manager.get("4")->blocked_by, (std::vector<std::string>{"3"}));
  manager.update("3", {.status = TaskStatus::completed});
  EXPECT_TRUE(manager.get("4")->blocked_by.empty());
  EXPECT_EQ(manager.get("4")->updated_at, at(9));
}

TEST_F(TaskManagerTest, SelfBlockingTaskCompletes) {
  TaskManager manager = with_tasks(1);
  manager.update("1", {.add_blocks = std::vector<std::string>{"1"}});
  EXPECT_EQ(manager.get("1")->blocked_by, (std::vector<std::string>{"1"}));
  auto done = manager.update("1", {.status = TaskStatus::completed});
  EXPECT_TRUE(done->blocked_by.empty());
  EXPECT_EQ(done->blocks, (std::vector<std::string>{"1"}));
}

TEST_F(TaskManagerTest, ListAllOrdersNumericIdsFirst) {
  EXPECT_EQ(ids_of(keyed({"10", "9", "#2", "b", "a"}).list_all()),
            (std::vector<std::string>{"#2", "9", "10", "a", "b"}));
  EXPECT_EQ(ids_of(keyed({"-1", "99999999999999999999", "3", "+0"}).list_all()),
            (std::vector<std::string>{"+0", "3", "-1", "99999999999999999999"}));
  // Equal sort keys keep the key order.
  EXPECT_EQ(ids_of(keyed({"07", "7", "#7"}).list_all()),
            (std::vector<std::string>{"#7", "07", "7"}));
}

TEST_F(TaskManagerTest, TaskJsonGolden) {
  clock_->set(at(1700000000));
  TaskManager manager(clock_);
  manager.create("Plan", "Write the plan");
  manager.create("Build", "Build it", std::string("Building"), {{"z", 1}, {"a", 2}});
  manager.update("2", {.status = TaskStatus::in_progress,
                       .owner = "me",
                       .add_blocks = std::vector<std::string>{"1"},
                       .add_blocked_by = std::vector<std::string>{"7"}});
  EXPECT_EQ(base::to_json_text(*manager.get("1")),
            R"({"id":"1","subject":"Plan","description":"Write the plan","status":"pending",)"
            R"("blocked_by":["2"],"created_at":"2023-11-14T22:13:20Z",)"
            R"("updated_at":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(base::to_json_text(*manager.get("2")),
            R"({"id":"2","subject":"Build","description":"Build it","status":"in_progress",)"
            R"("active_form":"Building","owner":"me","blocked_by":["7"],"blocks":["1"],)"
            R"("metadata":{"a":2,"z":1},"created_at":"2023-11-14T22:13:20Z",)"
            R"("updated_at":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(TaskSnapshot{}.into_payload().dump(), R"({"tasks":[]})");
  EXPECT_EQ(TaskSnapshot{manager.list_all()}.into_payload()["tasks"][1]["id"], "2");
}

TEST_F(TaskManagerTest, ReadingTasks) {
  const auto before = base::system_clock()->now();
  auto bare = base::from_json_text<Task>(R"({"id":"1","subject":"s","description":"d","x":1})");
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(bare->status, TaskStatus::pending);
  EXPECT_GE(bare->created_at, before);
  EXPECT_GE(bare->updated_at, before);

  auto as_array = base::from_json_text<Task>(
      R"(["5","s","d","completed",null,"me",["1"],[],{},"2024-01-01T00:00:00+01:00",)"
      R"("2024-01-01T00:00:00Z"])");
  ASSERT_TRUE(as_array) << as_array.error().message;
  EXPECT_EQ(as_array->status, TaskStatus::completed);
  EXPECT_EQ(as_array->owner, "me");
  EXPECT_EQ(base::format_rfc3339(as_array->created_at), "2023-12-31T23:00:00Z");

  auto object_status = base::from_json_text<Task>(
      R"({"id":"1","subject":"s","description":"d","status":{"in_progress":null}})");
  ASSERT_TRUE(object_status) << object_status.error().message;
  EXPECT_EQ(object_status->status, TaskStatus::in_progress);

  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"subject":"s","description":"d"})", "missing field `id`"},
      {R"({"id":"1","subject":"s","description":"d","status":"Pending"})",
       "unknown variant `Pending`, expected one of `pending`, `in_progress`, `completed`"},
      {R"({"id":"1","id":"2","subject":"s","description":"d"})", "duplicate field `id`"},
      {R"({"id":"1","subject":"s","description":"d","status":" pending"})", "unknown variant ` pending`"},
      {R"({"id":"1","subject":"s","description":"d","status":{"pending":1}})", "invalid type"},
      {R"({"id":"1","subject":"s","description":"d","metadata":[]})", "invalid type"},
  };
  for (const auto& [text, message] : failures) {
    auto read = base::from_json_text<Task>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().message.find(message), std::string::npos) << read.error().message;
  }
}

TEST_F(TaskManagerTest, ExportAndImport) {
  TaskManager manager = with_tasks(2);
  manager.update("1", {.add_blocks = std::vector<std::string>{"2"}});
  const Json exported = manager.export_tasks();
  EXPECT_EQ(exported["2"]["blocked_by"], (Json{"1"}));
  EXPECT_EQ(TaskManager::from_exported(exported, clock_), manager);

  Json mixed = exported;
  mixed["#9"] = exported["1"];
  mixed["bad"] = "text";
  mixed["broken"] = Json{{"id", 1}};
  TaskManager imported = TaskManager::from_exported(mixed, clock_);
  EXPECT_EQ(imported.tasks().size(), 3u);
  ASSERT_NE(imported.get("#9"), nullptr);  // kept under its name as it stands
  EXPECT_EQ(imported.get("#9")->id, "1");
  EXPECT_EQ(imported.get("bad"), nullptr);
}

}  // namespace
}  // namespace quorvantis::context
