#pragma once
// Shared, mutex-guarded handles on the agent context for code running outside the run loop's
// exclusive hold on it: one handle on a whole context, and four narrow handles that carry one
// slice of the context into a single tool call and record what the tool changed.
//
// Write-backs apply what the call changed relative to the moment its handles were made, never a
// stale copy of the whole slice, so tool calls that run in parallel do not undo each other.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/dependency_store.hpp"
#include "quorvantis/context/message_bus.hpp"
#include "quorvantis/context/small_stores.hpp"
#include "quorvantis/context/task_manager.hpp"
#include "quorvantis/core/events.hpp"
#include "quorvantis/usage/usage.hpp"

namespace quorvantis::context {

// The context capability names that grant the narrow handles, in ascending byte order.
inline constexpr std::string_view kHandoffCapability = "quorvantis.context.handoff";
inline constexpr std::string_view kTasksCapability = "quorvantis.context.tasks";
inline constexpr std::string_view kToolSearchCapability = "quorvantis.context.tool_search";
inline constexpr std::string_view kUsageCapability = "quorvantis.context.usage";

// Appends `text` unless an equal element is present.
void push_unique(std::vector<std::string>& list, std::string_view text);

// One whole context shared behind a mutex. Copies of the handle share the context. Every
// operation holds the lock only for its own duration; an operation that throws releases it.
class AgentContextHandle {
 public:
  static constexpr std::string_view kDependencyKey = "quorvantis_context::context_handle::AgentContextHandle";

  explicit AgentContextHandle(AgentContext context);

  // A complete, independent copy (stored dependencies are shared, as in every copy of a store).
  AgentContext snapshot() const;
  void replace(AgentContext context);
  // `replace` with a copy of `context`, made over the held one so its lists, maps and texts keep
  // their storage: a call's hooks refresh the handle after each capability.
  void assign(const AgentContext& context);

  // Runs `operation(AgentContext&)` under the lock and returns its result.
  template <class Operation>
  auto update(Operation&& operation) {
    std::lock_guard lock(shared_->mutex);
    return std::forward<Operation>(operation)(shared_->context);
  }

 private:
  struct Shared {
    explicit Shared(AgentContext c) : context(std::move(c)) {}
    std::mutex mutex;
    AgentContext context;
  };
  std::shared_ptr<Shared> shared_;
};

// One member of a context, reached through a path of members (`tool_state`, then `tasks`).
template <auto... Path>
struct ContextPart {
  template <class Context>
  static auto& of(Context& context) {
    return reach(context, Path...);
  }

 private:
  template <class Object>
  static auto& reach(Object& object) {
    return object;
  }
  template <class Object, class Member, class... Rest>
  static auto& reach(Object& object, Member member, Rest... rest) {
    return reach(object.*member, rest...);
  }
};

// The members of a context that a tool call or a subagent may add to and that are merged back.
// Capturing a baseline and merging changes both go through this one list.
using MergedContextParts =
    std::tuple<ContextPart<&AgentContext::usage>, ContextPart<&AgentContext::usage_snapshot_entries>,
               ContextPart<&AgentContext::notes>, ContextPart<&AgentContext::tool_state, &AgentToolState::tasks>,
               ContextPart<&AgentContext::state>, ContextPart<&AgentContext::message_bus>,
               ContextPart<&AgentContext::agent_registry>, ContextPart<&AgentContext::events>>;

// What a baseline keeps of a part: a copy, except for the event bus, of which only the length.
template <class T>
struct PartBaseline {
  using type = T;
};
template <>
struct PartBaseline<EventBus> {
  using type = std::size_t;
};

template <class Parts>
struct PartBaselines;
template <class... Parts>
struct PartBaselines<std::tuple<Parts...>> {
  using type = std::tuple<
      typename PartBaseline<std::remove_cvref_t<decltype(Parts::of(std::declval<const AgentContext&>()))>>::type...>;
};

// The merged parts of a context as they stood when a copy of the context was handed out.
// `merge_context_changes` applies to another context only what the copy changed since, so work
// done meanwhile on that context is kept.
struct ContextBaseline {
  PartBaselines<MergedContextParts>::type parts;

  static ContextBaseline capture(const AgentContext& context);
};

// Applies to `target` what `changed` (a copy handed out when `baseline` was captured) added or
// changed since: the usage added; snapshot entries, notes, tasks, named state and registry entries
// added, changed or removed; messages sent, subscriptions and consumptions on the bus; and the
// events published after the baseline. Entries the copy left alone keep `target`'s values. Tasks
// are merged field by field, and a new task whose id `target` gained meanwhile is renumbered.
void merge_context_changes(AgentContext& target, const ContextBaseline& baseline,
                           const AgentContext& changed);

// The task list of one tool call.
class TaskContextHandle {
 public:
  static constexpr std::string_view kDependencyKey = "quorvantis_context::context_handle::TaskContextHandle";

  static TaskContextHandle from_context(const AgentContext& context);

  // `TaskManager::list_all` of the handle's tasks.
  std::vector<Task> snapshot() const;

  // Runs `operation(TaskManager&)` under the lock and returns its result.
  template <class Operation>
  auto update(Operation&& operation) {
    std::lock_guard lock(shared_->mutex);
    return std::forward<Operation>(operation)(shared_->tasks);
  }

  // Writes the tasks the call created, changed (field by field) or removed into the context,
  // re-keys the context's tasks by their normalised ids and publishes a task snapshot event. A
  // created task whose id the context gained meanwhile from a parallel call gets the next free
  // id, as do the tasks the call created after it; the call's links to them follow.
  void apply_to(AgentContext& context) const;

 private:
  TaskContextHandle() = default;

  struct Shared {
    std::mutex mutex;
    TaskManager baseline;
    TaskManager tasks;
  };
  std::shared_ptr<Shared> shared_;
};

// The usage counters of one tool call.
class UsageContextHandle {
 public:
  static constexpr std::string_view kDependencyKey = "quorvantis_context::context_handle::UsageContextHandle";

  static UsageContextHandle from_context(const AgentContext& context);

  // Adds each counter, saturating.
  void add_usage(const usage::Usage& added);
  // The context's usage when the handle was made plus what the call added.
  usage::Usage usage() const;
  // What the call added.
  usage::Usage added() const;

  // Adds what the call added to the context's usage.
  void apply_to(AgentContext& context) const;

 private:
  UsageContextHandle() = default;

  struct Shared {
    mutable std::mutex mutex;
    usage::Usage baseline;
    usage::Usage added;
  };
  std::shared_ptr<Shared> shared_;
};

struct HandoffMutation {
  std::vector<std::string> auto_load_files;
  std::optional<std::string> handoff_message;
};

// The handoff message and the files to reload after a handoff, for one tool call.
class ContextHandoffHandle {
 public:
  static constexpr std::string_view kDependencyKey = "quorvantis_context::context_handle::ContextHandoffHandle";

  static ContextHandoffHandle from_context(const AgentContext& context);

  // Sets the message and appends each path not yet listed (byte-wise), in order.
  void set_handoff(std::string message, const std::vector<std::string>& files);
  HandoffMutation mutation() const;

  // Sets the context's message when the call set one, and adds the files it listed.
  void apply_to(AgentContext& context) const;

 private:
  ContextHandoffHandle() = default;

  struct Shared {
    mutable std::mutex mutex;
    HandoffMutation mutation;
    bool handoff_set = false;
  };
  std::shared_ptr<Shared> shared_;
};

struct ToolSearchMutation {
  std::vector<std::string> loaded_tools;
  std::vector<std::string> loaded_namespaces;
  std::vector<core::AgentEvent> events;
};

// The tools and namespaces loaded by tool search, and the events to publish, for one tool call.
class ToolSearchContextHandle {
 public:
  static constexpr std::string_view kDependencyKey = "quorvantis_context::context_handle::ToolSearchContextHandle";

  static ToolSearchContextHandle from_context(const AgentContext& context);

  template <class Tools, class Namespaces>
  void record_loaded(const Tools& tool_names, const Namespaces& namespaces) {
    std::lock_guard lock(shared_->mutex);
    for (const auto& name : tool_names) push_unique(shared_->mutation.loaded_tools, name);
    for (const auto& name : namespaces) push_unique(shared_->mutation.loaded_namespaces, name);
  }
  void publish_event(core::AgentEvent event);
  ToolSearchState state() const;

  // Adds the loaded tools and namespaces to the context's lists, then appends the queued events
  // to its event bus. The queue is kept.
  void apply_to(AgentContext& context) const;

 private:
  ToolSearchContextHandle() = default;

  struct Shared {
    mutable std::mutex mutex;
    ToolSearchMutation mutation;
  };
  std::shared_ptr<Shared> shared_;
};

// The four narrow handles of one tool call. All four are made; only the granted ones reach the
// tool and are written back.
struct ContextMutationHandles {
  ContextHandoffHandle handoff;
  TaskContextHandle tasks;
  UsageContextHandle usage;
  ToolSearchContextHandle tool_search;

  static ContextMutationHandles from_context(const AgentContext& context);

  // Registers each granted handle in the store under its type's key. Other names are ignored.
  void insert_grants(DependencyStore& store, const std::set<std::string>& granted) const;
  // Writes each granted handle back, in ascending name order. Other names are ignored.
  void apply_to(AgentContext& context, const std::set<std::string>& granted) const;
};

}  // namespace quorvantis::context
