#include "quorvantis/context/context_handle.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/saturating.hpp"

namespace quorvantis::context {

namespace {

constexpr std::array<std::uint64_t usage::Usage::*, 8> kUsageCounters = {
    &usage::Usage::requests,          &usage::Usage::input_tokens,
    &usage::Usage::cache_write_tokens, &usage::Usage::cache_write_1h_tokens,
    &usage::Usage::cache_read_tokens, &usage::Usage::output_tokens,
    &usage::Usage::total_tokens,      &usage::Usage::tool_calls};

void add_saturating(usage::Usage& into, const usage::Usage& added) {
  for (auto counter : kUsageCounters) into.*counter = base::saturating_add(into.*counter, added.*counter);
}

// What `after` holds beyond `before`, counter by counter (never below zero).
usage::Usage usage_added(const usage::Usage& after, const usage::Usage& before) {
  usage::Usage added;
  for (auto counter : kUsageCounters) added.*counter = base::saturating_sub(after.*counter, before.*counter);
  return added;
}

template <class T>
bool same_value(const T& a, const T& b) {
  return a == b;
}
bool same_value(const base::Json& a, const base::Json& b) { return base::exact_equal(a, b); }

// Three-way merge of one keyed member: entries `changed` added or altered since `baseline` are
// written into `target`, entries it removed are removed; the others keep `target`'s values.
template <class Map>
void merge_entries(Map& target, const Map& baseline, const Map& changed) {
  for (const auto& [key, value] : changed) {
    auto before = baseline.find(key);
    if (before == baseline.end() || !same_value(before->second, value)) target.insert_or_assign(key, value);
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

// The tasks `tasks` holds that differ from `baseline` (nullopt marks a removed task).
using TaskChanges = std::vector<std::pair<std::string, std::optional<Task>>>;

TaskChanges task_changes(const TaskManager& baseline, const TaskManager& tasks) {
  TaskChanges changes;
  for (const auto& [key, task] : tasks.tasks()) {
    const Task* before = baseline.get(key);
    if (!before || !(*before == task)) changes.emplace_back(key, task);
  }
  for (const auto& entry : baseline.tasks()) {
    if (!tasks.get(entry.first)) changes.emplace_back(entry.first, std::nullopt);
  }
  return changes;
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

// ---- whole-context changes

ContextBaseline ContextBaseline::capture(const AgentContext& context) {
  return ContextBaseline{context.usage,         context.usage_snapshot_entries,
                         context.notes,         context.tool_state.tasks,
                         context.state,         context.message_bus,
                         context.agent_registry, context.events.events.size()};
}

void merge_context_changes(AgentContext& target, const ContextBaseline& baseline,
                           const AgentContext& changed) {
  add_saturating(target.usage, usage_added(changed.usage, baseline.usage));
  merge_entries(target.usage_snapshot_entries, baseline.usage_snapshot_entries,
                changed.usage_snapshot_entries);
  merge_entries(target.notes.notes, baseline.notes.notes, changed.notes.notes);
  merge_entries(target.tool_state.tasks.tasks(), baseline.tasks.tasks(), changed.tool_state.tasks.tasks());
  merge_entries(target.state.domains, baseline.state.domains, changed.state.domains);
  merge_bus(target.message_bus, baseline.message_bus, changed.message_bus);
  merge_entries(target.agent_registry, baseline.agent_registry, changed.agent_registry);
  const auto& events = changed.events.events;
  for (std::size_t i = baseline.event_count; i < events.size(); ++i) target.events.publish(events[i]);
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
  TaskChanges changes = [&] {
    std::lock_guard lock(shared_->mutex);
    return task_changes(shared_->baseline, shared_->tasks);
  }();
  auto& tasks = context.tool_state.tasks.tasks();
  for (auto& [key, task] : changes) {
    if (task) {
      tasks.insert_or_assign(key, std::move(*task));
    } else {
      tasks.erase(key);
    }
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
