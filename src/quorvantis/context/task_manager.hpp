#pragma once
// The task list of one agent context: a short plan of linked work items that the model keeps
// through the task tools. Ids are plain decimal numbers made here ("1", "2", ...).

#include <boost/describe/enum.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"

namespace quorvantis::context {

enum class TaskStatus : std::uint8_t { pending, in_progress, completed };
BOOST_DESCRIBE_ENUM(TaskStatus, pending, in_progress, completed)

// "pending", "in_progress" or "completed".
std::string_view to_string(TaskStatus status);
// Accepts exactly the three spellings, around which white space is ignored.
std::optional<TaskStatus> parse_task_status(std::string_view text);

// Trims Unicode white space, then drops every leading '#': " #12 " and "##12" give "12".
std::string normalize_task_id(std::string_view id);

// Numeric ids (optional '+', ASCII digits, fits 64 bits) sort first by value, then the others by
// their bytes as given.
using TaskSortKey = std::tuple<std::uint8_t, std::uint64_t, std::string>;
TaskSortKey task_sort_key(std::string_view id);

// Appends each item, normalised, unless it is empty or already in `list`; entries already in
// `list` are compared as they stand.
void extend_unique(std::vector<std::string>& list, const std::vector<std::string>* items);

struct Task {
  std::string id;
  std::string subject;
  std::string description;
  TaskStatus status = TaskStatus::pending;
  std::optional<std::string> active_form;
  std::optional<std::string> owner;
  std::vector<std::string> blocked_by;
  std::vector<std::string> blocks;
  base::JsonObject metadata;
  // A task read without its times is stamped with the time of reading.
  base::Timestamp created_at = base::system_clock()->now();
  base::Timestamp updated_at = base::system_clock()->now();

  bool operator==(const Task&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("id", &Task::id), field("subject", &Task::subject),
                           field("description", &Task::description),
                           field("status", &Task::status).defaulted(),
                           field("active_form", &Task::active_form), field("owner", &Task::owner),
                           field("blocked_by", &Task::blocked_by).defaulted().skip_if_empty(),
                           field("blocks", &Task::blocks).defaulted().skip_if_empty(),
                           field("metadata", &Task::metadata).defaulted().skip_if_empty(),
                           field("created_at", &Task::created_at).defaulted(),
                           field("updated_at", &Task::updated_at).defaulted());
  }
};

// The changes one `TaskManager::update` applies; every member is optional. For `active_form`
// and `owner` a given replacement that is itself empty clears the field.
struct TaskUpdate {
  std::optional<TaskStatus> status{};
  std::optional<std::string> subject{};
  std::optional<std::string> description{};
  std::optional<std::optional<std::string>> active_form{};
  std::optional<std::optional<std::string>> owner{};
  std::optional<std::vector<std::string>> add_blocks{};
  std::optional<std::vector<std::string>> add_blocked_by{};
  // Merged member by member.
  std::optional<base::JsonObject> metadata{};
};

struct TaskSnapshot {
  std::vector<Task> tasks;

  // {"tasks": [...]} in list order.
  base::Json into_payload() const;
};

class TaskManager {
 public:
  explicit TaskManager(std::shared_ptr<const base::Clock> clock = base::system_clock())
      : clock_(std::move(clock)) {}

  // One more than the largest numeric key (saturating), or "1".
  std::string next_id() const;

  // Stores a new pending task and returns a copy. Never replaces an existing task: when the
  // next id is taken (only at the largest 64-bit id) the smallest unused positive number is used.
  Task create(std::string subject, std::string description,
              std::optional<std::string> active_form = std::nullopt,
              base::JsonObject metadata = {});

  // The updated task, or nullopt when no task has the (normalised) id.
  std::optional<Task> update(std::string_view task_id, const TaskUpdate& changes);

  // All tasks, ordered by `task_sort_key` of their ids.
  std::vector<Task> list_all() const;

  const Task* get(std::string_view key) const;
  const std::map<std::string, Task, std::less<>>& tasks() const { return tasks_; }
  std::map<std::string, Task, std::less<>>& tasks() { return tasks_; }
  bool empty() const { return tasks_.empty(); }

  // {key: task object, ...} in key order.
  base::Json export_tasks() const;
  // Reads each member as a task under the member's name as it stands; unreadable members are
  // dropped.
  static TaskManager from_exported(const base::Json& exported,
                                   std::shared_ptr<const base::Clock> clock = base::system_clock());

  // Exact: task metadata holding 1 differs from metadata holding 1.0.
  bool operator==(const TaskManager& other) const;

 private:
  // Unblocks the tasks `blocks` names (a copy: the task may block itself).
  void resolve_completion(const std::string& key, std::vector<std::string> blocks,
                          base::Timestamp now);

  std::map<std::string, Task, std::less<>> tasks_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace quorvantis::context

QUORVANTIS_DECLARE_RECORD(quorvantis::context::Task);
