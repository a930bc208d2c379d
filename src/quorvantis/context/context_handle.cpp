#include "quorvantis/context/context_handle.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <tuple>

#include "quorvantis/base/fields.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/base/saturating.hpp"

namespace quorvantis::context {

namespace {

using usage::add_saturating;
using usage::usage_added;

// Three-way merge of one keyed member: entries `changed` added or altered since `baseline` are
// written into `target`, entries it removed are removed; the others keep `target`'s values.
template <class Map>
void merge_entries(Map& target, const Map& baseline, const Map& changed) {
  for (const auto& [key, value] : changed) {
    auto before = baseline.find(key);
    if (before == baseline.end() || !base::exact_equal(before->second, value)) target.insert_or_assign(key, value);
  }
  for (const auto& entry : baseline) {
    if (changed.find(entry.first) == changed.end()) target.erase(entry.first);
  }
}

void merge_bus(MessageBus& target, const MessageBus& baseline, const MessageBus& changed) {
  if (changed.maxlen != baseline.maxlen) target.maxlen = changed.maxlen;
  for (const auto& entry : baseline.cursors) {
    if (!changed.cursors.contains(entry.first)) target.unsubscribe(entry.first);
  }
  // A subscriber that joined on the copy has seen only what was sent there since: subscribed at
  // the target's end before those messages are added, it sees the same.
  for (const auto& entry : changed.cursors) {
    if (!baseline.cursors.contains(entry.first)) target.subscribe(entry.first);
  }
  for (const auto& message : changed.messages) {
    if (!baseline.message_ids.contains(message.id)) target.send(message);
  }
  for (const auto& [name, ids] : changed.consumed_ids) {
    auto before = baseline.consumed_ids.find(name);
    std::set<std::string> taken;
    for (const auto& id : ids) {
      if (before == baseline.consumed_ids.end() || !before->second.contains(id)) taken.insert(id);
    }
    if (!taken.empty()) target.mark_consumed(name, taken);
  }
}

// The value of an id that reads as an unsigned 64-bit number, as task ids are counted.
std::optional<std::uint64_t> numeric_task_id(std::string_view id) {
  const TaskSortKey key = task_sort_key(id);
  if (std::get<0>(key) != 0) return std::nullopt;
  return std::get<1>(key);
}

// The id a new task gets among `taken`: one more than the largest numeric id, or, once that
// saturates onto a taken id, the smallest unused positive number.
std::string free_task_id(const std::set<std::string, std::less<>>& taken) {
  std::set<std::uint64_t> used;
  for (const auto& id : taken) {
    if (auto value = numeric_task_id(id)) used.insert(*value);
  }
  if (used.empty()) return "1";
  const std::uint64_t largest = *used.rbegin();
  if (largest != std::numeric_limits<std::uint64_t>::max()) return std::to_string(largest + 1);
  std::uint64_t candidate = 1;
  for (std::uint64_t value : used) {
    if (value > candidate) break;
    if (value == candidate) ++candidate;
  }
  return std::to_string(candidate);
}

// Link entries of `after` that `before` did not hold and that name a renumbered task are
// pointed at its new id.
void repoint_links(std::vector<std::string>& after, const std::vector<std::string>& before,
                   const std::map<std::string, std::string, std::less<>>& renamed) {
  for (auto& entry : after) {
    auto found = renamed.find(normalize_task_id(entry));
    if (found == renamed.end()) continue;
    if (std::find(before.begin(), before.end(), entry) != before.end()) continue;
    entry = found->second;
  }
}

// Applies to `list` the entries `after` added to and removed from `before`.
void merge_links(std::vector<std::string>& list, const std::vector<std::string>& before,
                 const std::vector<std::string>& after) {
  std::erase_if(list, [&](const std::string& entry) {
    return std::find(before.begin(), before.end(), entry) != before.end() &&
           std::find(after.begin(), after.end(), entry) == after.end();
  });
  for (const auto& entry : after) {
    if (std::find(before.begin(), before.end(), entry) == before.end()) push_unique(list, entry);
  }
}

// Writes into `current` what `after` changed relative to `before`, field by field, so that another
// call's changes to the task's other fields are kept: link lists take the call's additions and
// removals, metadata the members it set or removed, every other field its new value.
void merge_task(Task& current, const Task& before, const Task& after) {
  base::merge_changed_fields(current, before, after,
                             base::Overloaded{
                                 [](std::vector<std::string>& links, const std::vector<std::string>& was,
                                    const std::vector<std::string>& now) { merge_links(links, was, now); },
                                 [](base::JsonObject& members, const base::JsonObject& was,
                                    const base::JsonObject& now) { merge_entries(members, was, now); },
                                 base::TakeIfChanged{},
                             });
}

// Applies to `target` what `changed` did to the tasks of `baseline`. Removed tasks are removed,
// changed ones merged field by field. A created task whose id is taken in `target` meanwhile (a
// call running beside this one created it) is renumbered, and so is every task the call created
// after it, keeping their order; the links the call made to them follow.
void merge_task_changes(TaskManager& target, const TaskManager& baseline, const TaskManager& changed) {
  auto& tasks = target.tasks();
  std::vector<std::pair<std::string, Task>> created;
  struct Altered {
    std::string key;
    const Task* before;
    Task after;
  };
  std::vector<Altered> altered;
  for (const auto& [key, task] : changed.tasks()) {
    const Task* before = baseline.get(key);
    if (!before) {
      created.emplace_back(key, task);
    } else if (!base::exact_equal(*before, task)) {
      altered.push_back(Altered{key, before, task});
    }
  }
  // An earlier write-back may have re-keyed a task by its normalised id.
  const auto find_current = [&](const std::string& key, const Task& before) {
    auto found = tasks.find(key);
    return found != tasks.end() ? found : tasks.find(normalize_task_id(before.id));
  };
  for (const auto& [key, task] : baseline.tasks()) {
    if (changed.get(key)) continue;
    if (auto current = find_current(key, task); current != tasks.end()) tasks.erase(current);
  }

  std::set<std::string, std::less<>> taken;
  for (const auto& [key, task] : tasks) {
    taken.insert(key);
    taken.insert(normalize_task_id(task.id));
  }
  for (const auto& entry : baseline.tasks()) taken.insert(entry.first);
  std::stable_sort(created.begin(), created.end(), [](const auto& a, const auto& b) {
    return task_sort_key(a.second.id) < task_sort_key(b.second.id);
  });
  std::map<std::string, std::string, std::less<>> renamed;
  for (auto& [key, task] : created) {
    if (renamed.empty() && !taken.contains(key) && !taken.contains(normalize_task_id(task.id))) {
      taken.insert(key);
      continue;
    }
    std::string id = free_task_id(taken);
    renamed.insert_or_assign(normalize_task_id(key), id);
    renamed.insert_or_assign(normalize_task_id(task.id), id);
    taken.insert(id);
    key = id;
    task.id = std::move(id);
  }

  static const std::vector<std::string> kNoLinks;
  for (auto& [key, task] : created) {
    if (!renamed.empty()) {
      repoint_links(task.blocked_by, kNoLinks, renamed);
      repoint_links(task.blocks, kNoLinks, renamed);
    }
    tasks.insert_or_assign(key, std::move(task));
  }
  for (auto& [key, before, after] : altered) {
    if (!renamed.empty()) {
      repoint_links(after.blocked_by, before->blocked_by, renamed);
      repoint_links(after.blocks, before->blocks, renamed);
    }
    // A task another call removed meanwhile comes back with this call's changes.
    if (auto current = find_current(key, *before); current != tasks.end()) {
      merge_task(current->second, *before, after);
    } else {
      tasks.insert_or_assign(key, std::move(after));
    }
  }
}

// Keys every task by its normalised id; of two tasks with one id the later in list order stays.
void rekey_tasks(TaskManager& manager) {
  std::vector<Task> listed = manager.list_all();
  auto& tasks = manager.tasks();
  tasks.clear();
  for (Task& task : listed) {
    std::string key = normalize_task_id(task.id);
    tasks.insert_or_assign(std::move(key), std::move(task));
  }
}

}  // namespace

void push_unique(std::vector<std::string>& list, std::string_view text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

// ---- AgentContextHandle

AgentContextHandle::AgentContextHandle(AgentContext context)
    : shared_(std::make_shared<Shared>(std::move(context))) {}

AgentContext AgentContextHandle::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->context;
}

void AgentContextHandle::replace(AgentContext context) {
  AgentContext previous = [&] {
    std::lock_guard lock(shared_->mutex);
    return std::exchange(shared_->context, std::move(context));
  }();
  // `previous` is destroyed here, outside the lock.
}

void AgentContextHandle::assign(const AgentContext& context) {
  std::lock_guard lock(shared_->mutex);
  shared_->context = context;
}

// ---- whole-context changes

namespace {

template <class T>
const T& part_baseline(const T& part) {
  return part;
}
std::size_t part_baseline(const EventBus& events) { return events.events.size(); }

// How each merged part takes a copy's changes; a part without a rule here does not compile.
void merge_part(usage::Usage& target, const usage::Usage& baseline, const usage::Usage& changed) {
  add_saturating(target, usage_added(changed, baseline));
}
template <class K, class V, class C>
void merge_part(std::map<K, V, C>& target, const std::map<K, V, C>& baseline, const std::map<K, V, C>& changed) {
  merge_entries(target, baseline, changed);
}
void merge_part(NoteStore& target, const NoteStore& baseline, const NoteStore& changed) {
  merge_entries(target.notes, baseline.notes, changed.notes);
}
void merge_part(StateStore& target, const StateStore& baseline, const StateStore& changed) {
  merge_entries(target.domains, baseline.domains, changed.domains);
}
void merge_part(TaskManager& target, const TaskManager& baseline, const TaskManager& changed) {
  merge_task_changes(target, baseline, changed);
}
void merge_part(MessageBus& target, const MessageBus& baseline, const MessageBus& changed) {
  merge_bus(target, baseline, changed);
}
// The events published after the baseline.
void merge_part(EventBus& target, std::size_t baseline, const EventBus& changed) {
  for (std::size_t i = baseline; i < changed.events.size(); ++i) target.publish(changed.events[i]);
}

template <class Fn, std::size_t... I>
void for_each_part(Fn&& fn, std::index_sequence<I...>) {
  (fn.template operator()<I, std::tuple_element_t<I, MergedContextParts>>(), ...);
}
template <class Fn>
void for_each_part(Fn&& fn) {
  for_each_part(std::forward<Fn>(fn), std::make_index_sequence<std::tuple_size_v<MergedContextParts>>());
}

}  // namespace

ContextBaseline ContextBaseline::capture(const AgentContext& context) {
  ContextBaseline baseline;
  for_each_part([&]<std::size_t I, class Part>() { std::get<I>(baseline.parts) = part_baseline(Part::of(context)); });
  return baseline;
}

void merge_context_changes(AgentContext& target, const ContextBaseline& baseline,
                           const AgentContext& changed) {
  for_each_part([&]<std::size_t I, class Part>() {
    merge_part(Part::of(target), std::get<I>(baseline.parts), Part::of(changed));
  });
}

// ---- TaskContextHandle

TaskContextHandle TaskContextHandle::from_context(const AgentContext& context) {
  TaskContextHandle handle;
  handle.shared_ = std::make_shared<Shared>();
  handle.shared_->baseline = context.tool_state.tasks;
  handle.shared_->tasks = context.tool_state.tasks;
  return handle;
}

std::vector<Task> TaskContextHandle::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->tasks.list_all();
}

void TaskContextHandle::apply_to(AgentContext& context) const {
  {
    std::lock_guard lock(shared_->mutex);
    merge_task_changes(context.tool_state.tasks, shared_->baseline, shared_->tasks);
  }
  rekey_tasks(context.tool_state.tasks);
  context.publish_task_snapshot_event();
}

// ---- UsageContextHandle

UsageContextHandle UsageContextHandle::from_context(const AgentContext& context) {
  UsageContextHandle handle;
  handle.shared_ = std::make_shared<Shared>();
  handle.shared_->baseline = context.usage;
  return handle;
}

void UsageContextHandle::add_usage(const usage::Usage& added) {
  std::lock_guard lock(shared_->mutex);
  add_saturating(shared_->added, added);
}

usage::Usage UsageContextHandle::usage() const {
  std::lock_guard lock(shared_->mutex);
  usage::Usage total = shared_->baseline;
  add_saturating(total, shared_->added);
  return total;
}

usage::Usage UsageContextHandle::added() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->added;
}

void UsageContextHandle::apply_to(AgentContext& context) const {
  add_saturating(context.usage, added());
}

// ---- ContextHandoffHandle

ContextHandoffHandle ContextHandoffHandle::from_context(const AgentContext& context) {
  ContextHandoffHandle handle;
  handle.shared_ = std::make_shared<Shared>();
  handle.shared_->mutation.auto_load_files.assign(context.tool_state.auto_load_files.begin(),
                                                  context.tool_state.auto_load_files.end());
  handle.shared_->mutation.handoff_message = context.handoff_message;
  return handle;
}

void ContextHandoffHandle::set_handoff(std::string message, const std::vector<std::string>& files) {
  std::lock_guard lock(shared_->mutex);
  shared_->mutation.handoff_message = std::move(message);
  shared_->handoff_set = true;
  for (const auto& file : files) push_unique(shared_->mutation.auto_load_files, file);
}

HandoffMutation ContextHandoffHandle::mutation() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->mutation;
}

void ContextHandoffHandle::apply_to(AgentContext& context) const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->handoff_set) context.handoff_message = shared_->mutation.handoff_message;
  for (const auto& file : shared_->mutation.auto_load_files) push_unique(context.tool_state.auto_load_files, file);
}

// ---- ToolSearchContextHandle

ToolSearchContextHandle ToolSearchContextHandle::from_context(const AgentContext& context) {
  ToolSearchContextHandle handle;
  handle.shared_ = std::make_shared<Shared>();
  handle.shared_->mutation.loaded_tools = context.tool_state.tool_search_loaded_tools;
  handle.shared_->mutation.loaded_namespaces = context.tool_state.tool_search_loaded_namespaces;
  return handle;
}

void ToolSearchContextHandle::publish_event(core::AgentEvent event) {
  std::lock_guard lock(shared_->mutex);
  shared_->mutation.events.push_back(std::move(event));
}

ToolSearchState ToolSearchContextHandle::state() const {
  std::lock_guard lock(shared_->mutex);
  return ToolSearchState{shared_->mutation.loaded_tools, shared_->mutation.loaded_namespaces};
}

void ToolSearchContextHandle::apply_to(AgentContext& context) const {
  std::lock_guard lock(shared_->mutex);
  const ToolSearchMutation& mutation = shared_->mutation;
  for (const auto& name : mutation.loaded_tools) push_unique(context.tool_state.tool_search_loaded_tools, name);
  for (const auto& name : mutation.loaded_namespaces) {
    push_unique(context.tool_state.tool_search_loaded_namespaces, name);
  }
  for (const auto& event : mutation.events) context.events.publish(event);
}

// ---- ContextMutationHandles

ContextMutationHandles ContextMutationHandles::from_context(const AgentContext& context) {
  return ContextMutationHandles{ContextHandoffHandle::from_context(context),
                                TaskContextHandle::from_context(context),
                                UsageContextHandle::from_context(context),
                                ToolSearchContextHandle::from_context(context)};
}

void ContextMutationHandles::insert_grants(DependencyStore& store, const std::set<std::string>& granted) const {
  for (const auto& name : granted) {
    if (name == kHandoffCapability) {
      store.insert_named(dependency_key<ContextHandoffHandle>(), handoff);
    } else if (name == kTasksCapability) {
      store.insert_named(dependency_key<TaskContextHandle>(), tasks);
    } else if (name == kToolSearchCapability) {
      store.insert_named(dependency_key<ToolSearchContextHandle>(), tool_search);
    } else if (name == kUsageCapability) {
      store.insert_named(dependency_key<UsageContextHandle>(), usage);
    }
  }
}

void ContextMutationHandles::apply_to(AgentContext& context, const std::set<std::string>& granted) const {
  for (const auto& name : granted) {
    if (name == kHandoffCapability) {
      handoff.apply_to(context);
    } else if (name == kTasksCapability) {
      tasks.apply_to(context);
    } else if (name == kToolSearchCapability) {
      tool_search.apply_to(context);
    } else if (name == kUsageCapability) {
      usage.apply_to(context);
    }
  }
}

}  // namespace quorvantis::context
