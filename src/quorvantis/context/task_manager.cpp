#include "quorvantis/context/task_manager.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

#include "quorvantis/base/fields.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::context {

namespace {

constexpr std::string_view kPending = "pending";
constexpr std::string_view kInProgress = "in_progress";
constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kTasksKey = "tasks";

// The id's value when its normalised text is an unsigned decimal number of 64 bits.
std::optional<std::uint64_t> numeric_id(std::string_view id) {
  const std::string normalized = normalize_task_id(id);
  std::string_view digits = normalized;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Inserts or replaces each member of `patch`; a null value is stored as null.
void merge_metadata(base::JsonObject& metadata, const base::JsonObject& patch) {
  for (const auto& [key, value] : patch) metadata.insert_or_assign(key, value);
}

}  // namespace

std::string_view to_string(TaskStatus status) {
  switch (status) {
    case TaskStatus::pending: return kPending;
    case TaskStatus::in_progress: return kInProgress;
    case TaskStatus::completed: return kCompleted;
  }
  return kPending;
}

std::optional<TaskStatus> parse_task_status(std::string_view text) {
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed == kPending) return TaskStatus::pending;
  if (trimmed == kInProgress) return TaskStatus::in_progress;
  if (trimmed == kCompleted) return TaskStatus::completed;
  return std::nullopt;
}

std::string normalize_task_id(std::string_view id) {
  std::string_view trimmed = base::trim_white_space(id);
  while (!trimmed.empty() && trimmed.front() == '#') trimmed.remove_prefix(1);
  return std::string(trimmed);
}

TaskSortKey task_sort_key(std::string_view id) {
  if (auto value = numeric_id(id)) return {0, *value, std::string()};
  return {1, 0, std::string(id)};
}

void extend_unique(std::vector<std::string>& list, const std::vector<std::string>* items) {
  if (items == nullptr) return;
  std::unordered_set<std::string> seen(list.begin(), list.end());
  for (const auto& item : *items) {
    std::string normalized = normalize_task_id(item);
    if (normalized.empty() || seen.contains(normalized)) continue;
    seen.insert(normalized);
    list.push_back(std::move(normalized));
  }
}

base::Json TaskSnapshot::into_payload() const {
  base::Json list = base::Json::array();
  for (const auto& task : tasks) list.push_back(base::to_json(task));
  base::Json payload = base::Json::object();
  payload[kTasksKey] = std::move(list);
  return payload;
}

bool TaskManager::operator==(const TaskManager& other) const { return base::exact_equal(tasks_, other.tasks_); }

std::string TaskManager::next_id() const {
  std::optional<std::uint64_t> largest;
  for (const auto& [key, task] : tasks_) {
    if (auto value = numeric_id(key)) largest = std::max(largest.value_or(0), *value);
  }
  if (!largest) return "1";
  const std::uint64_t next =
      *largest == std::numeric_limits<std::uint64_t>::max() ? *largest : *largest + 1;
  return std::to_string(next);
}

Task TaskManager::create(std::string subject, std::string description,
                         std::optional<std::string> active_form, base::JsonObject metadata) {
  std::string id = next_id();
  if (tasks_.contains(id)) {
    // Saturated at the largest id: take the smallest number no key reads as.
    std::set<std::uint64_t> used;
    for (const auto& [key, task] : tasks_) {
      if (auto value = numeric_id(key)) used.insert(*value);
    }
    std::uint64_t candidate = 1;
    for (std::uint64_t value : used) {
      if (value > candidate) break;
      if (value == candidate) ++candidate;
    }
    id = std::to_string(candidate);
  }
  const base::Timestamp now = clock_->now();
  Task task;
  task.id = id;
  task.subject = std::move(subject);
  task.description = std::move(description);
  task.active_form = std::move(active_form);
  task.metadata = std::move(metadata);
  task.created_at = now;
  task.updated_at = now;
  return tasks_.emplace(std::move(id), std::move(task)).first->second;
}

std::optional<Task> TaskManager::update(std::string_view task_id, const TaskUpdate& changes) {
  const std::string key = normalize_task_id(task_id);
  auto found = tasks_.find(key);
  if (found == tasks_.end()) return std::nullopt;
  Task& task = found->second;
  const bool newly_completing = changes.status == TaskStatus::completed &&
                                task.status != TaskStatus::completed;

  if (changes.status) task.status = *changes.status;
  if (changes.subject && !base::trim_white_space(*changes.subject).empty()) task.subject = *changes.subject;
  if (changes.description && !base::trim_white_space(*changes.description).empty()) {
    task.description = *changes.description;
  }
  if (changes.active_form) task.active_form = *changes.active_form;
  if (changes.owner) task.owner = *changes.owner;
  extend_unique(task.blocks, changes.add_blocks ? &*changes.add_blocks : nullptr);
  extend_unique(task.blocked_by, changes.add_blocked_by ? &*changes.add_blocked_by : nullptr);
  if (changes.metadata) merge_metadata(task.metadata, *changes.metadata);
  const base::Timestamp now = clock_->now();
  task.updated_at = now;

  // Keep the linked tasks' lists in step. `task` stays valid: no task is added or removed.
  const std::vector<std::string> self{key};
  const auto link = [&](const std::optional<std::vector<std::string>>& ids,
                        std::vector<std::string> Task::*list) {
    if (!ids) return;
    for (const auto& id : *ids) {
      auto other = tasks_.find(normalize_task_id(id));
      if (other == tasks_.end()) continue;
      extend_unique(other->second.*list, &self);
      other->second.updated_at = now;
    }
  };
  link(changes.add_blocks, &Task::blocked_by);
  link(changes.add_blocked_by, &Task::blocks);

  if (newly_completing) resolve_completion(key, task.blocks, now);
  return task;
}

void TaskManager::resolve_completion(const std::string& key, std::vector<std::string> blocks,
                                     base::Timestamp now) {
  for (const auto& id : blocks) {
    auto other = tasks_.find(id);
    if (other == tasks_.end()) continue;
    std::erase(other->second.blocked_by, key);
    other->second.updated_at = now;
  }
}

std::vector<Task> TaskManager::list_all() const {
  std::vector<std::pair<TaskSortKey, const Task*>> keyed;
  keyed.reserve(tasks_.size());
  for (const auto& [key, task] : tasks_) keyed.emplace_back(task_sort_key(task.id), &task);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Task> result;
  result.reserve(keyed.size());
  for (const auto& [sort_key, task] : keyed) result.push_back(*task);
  return result;
}

const Task* TaskManager::get(std::string_view key) const {
  auto found = tasks_.find(key);
  return found == tasks_.end() ? nullptr : &found->second;
}

base::Json TaskManager::export_tasks() const {
  base::Json exported = base::Json::object();
  for (const auto& [key, task] : tasks_) exported[key] = base::to_json(task);
  return exported;
}

TaskManager TaskManager::from_exported(const base::Json& exported,
                                       std::shared_ptr<const base::Clock> clock) {
  TaskManager manager(std::move(clock));
  if (!exported.is_object()) return manager;
  for (const auto& [key, value] : exported.items()) {
    if (!value.is_object() && !value.is_array()) continue;
    if (auto task = base::from_json<Task>(value)) manager.tasks_.insert_or_assign(key, *task);
  }
  return manager;
}

}  // namespace quorvantis::context

QUORVANTIS_DEFINE_RECORD(quorvantis::context::Task);
