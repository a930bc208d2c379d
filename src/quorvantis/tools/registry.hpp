#pragma once
// The tools of a run by name, with the settings that decide how each is called (retry budget,
// time limit, whether it runs alone, nested-call limits, grants, dependency requirements), the
// definitions offered to the model, the insertion of toolsets with their lifecycle, and the
// execution of one call.
//
// A plain value without a lock: built by one owner, then shared read-only while calls run.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/shared_list.hpp"

#include "quorvantis/model/response_parts.hpp"
#include "quorvantis/model/tool_definition.hpp"
#include "quorvantis/tools/execution_hooks.hpp"
#include "quorvantis/tools/tool.hpp"
#include "quorvantis/tools/tool_dependency.hpp"
#include "quorvantis/tools/toolset.hpp"

namespace quorvantis::context {
class AgentContext;
}

namespace quorvantis::async {
class CallCancellation;
}

namespace quorvantis::tools {

inline constexpr std::uint64_t kDefaultToolMaxRetries = 3;
inline constexpr std::uint64_t kDefaultNestedCallLimit = 64;
inline constexpr std::uint64_t kDefaultNestedResultMaxBytes = 65536;
// The message of a call cancelled by its run.
inline constexpr std::string_view kRunCancellationRequested = "agent run cancellation requested";

struct ToolAvailabilityReport {
  std::vector<std::string> available;
  std::vector<std::string> unavailable;
  bool operator==(const ToolAvailabilityReport&) const = default;
};

// What a request offers of a registry: the definitions of its available tools in name order, each
// marked as a function tool, the set of their names, and the availability report. Shared: a
// registry whose tools all have fixed definitions hands every step the same lists.
struct OfferedTools {
  base::SharedList<model::ToolDefinition> definitions;
  std::shared_ptr<const std::set<std::string>> names;
  // No two definitions have one name (a tool's `prepare_definition` may rename it).
  bool unique_names = true;
  std::shared_ptr<const ToolAvailabilityReport> availability;
  // The registry's tools that make nested calls, available or not, in name order.
  std::shared_ptr<const std::vector<std::string>> nested_invokers;
};

class ToolRegistry {
 public:
  // ---- Contents ----

  // Files the tool under its current name, replacing a tool of that name.
  void insert(ToolPtr tool);
  ToolPtr remove(std::string_view name);
  ToolPtr get(std::string_view name) const;
  bool contains(std::string_view name) const { return tools_.find(name) != tools_.end(); }
  std::vector<std::string> names() const;
  // The names of the tools whose metadata holds the boolean true under `key`, in name order.
  std::vector<std::string> names_flagged(std::string_view key) const;
  // Whether `names` are exactly the names of this registry's tools.
  bool named_exactly(const std::set<std::string>& names) const;
  std::vector<ToolPtr> tools() const;
  std::size_t size() const { return tools_.size(); }

  // Keeps an earlier instruction of the same group.
  void insert_instruction(ToolInstruction instruction);
  std::vector<ToolInstruction> instructions() const;
  // Each instruction rendered as its XML line, in group order.
  std::vector<std::string> get_instructions() const;

  // Registers the tools and instructions on the toolset's behalf; the toolset's retry budget and
  // timeout apply to its tools that have none of their own. Names are not checked.
  void insert_prepared_toolset(const Toolset& toolset, const std::vector<ToolPtr>& tools,
                               const std::vector<ToolInstruction>& instructions);
  // The toolset's tools and instructions as they are: no context, lifecycle or name check.
  void insert_toolset(const Toolset& toolset);
  // Merges another registry in: its defaults when set, its toolset entries, hooks and tools win;
  // this registry's instructions win a group.
  void insert_registry(const ToolRegistry& other);
  // Only the named tools that exist here; no instructions.
  template <class Names>
  ToolRegistry select(const Names& names) const {
    ToolRegistry selected = empty_like();
    for (const auto& name : names) copy_tool_into(selected, name);
    selected.hooks_ = hooks_.select_for_tools(selected.names());
    return selected;
  }
  // Only the tools marked "auto_inherit"; no instructions.
  ToolRegistry auto_inherited() const;

  std::optional<std::uint64_t> default_max_retries() const { return default_max_retries_; }
  void set_default_max_retries(std::optional<std::uint64_t> value) { default_max_retries_ = value; }
  void set_default_timeout_ms(std::optional<std::uint64_t> value) { default_timeout_ms_ = value; }

  const ToolExecutionHooks& execution_hooks() const { return hooks_; }
  ToolExecutionHooks& execution_hooks() { return hooks_; }

  // ---- Per-tool answers ----

  // A tool's retry budget (its own, else its toolset's, else the registry's default) decides retries in
  // two places: `tools/registry_execution.cpp` runs a call again after an execution error, up to this
  // many times within that call, and `runtime/tool_calls/tool_step.cpp` lets a tool's returns ask the
  // model for a retry this many times in a run before the run fails.
  std::uint64_t max_retries_for(std::string_view name) const;
  std::optional<std::uint64_t> timeout_ms_for(std::string_view name) const;
  bool sequential_for(std::string_view name) const;
  bool requires_nested_invoker(std::string_view name) const;
  std::uint64_t nested_call_limit_for(std::string_view name) const;
  std::uint64_t nested_result_max_bytes_for(std::string_view name) const;
  std::optional<std::string> capability_grant_name_for(std::string_view name) const;
  ToolDependencyRequirements dependency_requirements_for(std::string_view name) const;

  // ---- Definitions ----

  std::pair<std::vector<model::ToolDefinition>, ToolAvailabilityReport> definitions_and_availability_for_context(
      const context::AgentContext& context) const;
  std::vector<model::ToolDefinition> definitions_for_context(const context::AgentContext& context) const;
  // The same definitions as a request offers them. Kept across calls, and across copies of this
  // registry, while the tools are the same ones and every one has a fixed definition.
  OfferedTools offered_for_context(const context::AgentContext& context) const;
  // The names of the tools that make nested calls, in name order.
  std::shared_ptr<const std::vector<std::string>> offered_nested_invokers() const;
  // The tools code actions may call: strict, covered by their grant, eligible, of a callable kind.
  std::vector<model::ToolDefinition> codeact_definitions_for_context(const context::AgentContext& context,
                                                                     const std::set<std::string>& excluded) const;

  // ---- Lifecycle and execution ----

  // Enters (when `enter_context` and the policy ask for it) and prepares the toolset under its
  // time limits, checks the prepared names, registers the tools, and publishes one lifecycle event
  // per finished step on the context. Completes with the preparation's report.
  static asio::awaitable<LifecycleOutcome> insert_toolset_with_context_mode(ToolRegistry& registry,
                                                                            context::AgentContext& context,
                                                                            ToolsetPtr toolset, bool enter_context);
  std::optional<ToolsetLifecycleError> validate_prepared_toolset_names(const Toolset& toolset,
                                                                       const std::vector<ToolPtr>& tools) const;

  // Runs one call to its model-facing return: arguments checked, hooks, attempts raced against
  // cancellation and the time limit, unexpected failures retried within the budget. Never fails.
  // The registry and the call must outlive the returned operation.
  asio::awaitable<model::ToolReturnPart> execute_call(ToolContext context, const model::ToolCallPart& call) const;

  // The same execution up to its outcome, for tools that run other tools.
  struct CallOutcome {
    ToolOutcome outcome;
    // Set when the outcome is an attempt's: the automatic retries made and the budget.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> retries;
  };
  // `context` is the call's, which the operation uses up; it must outlive the operation. A caller that
  // runs the operation in a task spawned with `bound` (async/call_cancellation.hpp), bound to the
  // context's cancellation token, lets each attempt await its tool inline: the task's own cancellation
  // slot then stands for the race against the token.
  asio::awaitable<CallOutcome> run_call(ToolContext& context, const model::ToolCallPart& call,
                                        async::CallCancellation* bound = nullptr) const;
  // The model-facing return of such an outcome, as `execute_call` gives it.
  static model::ToolReturnPart call_return(const model::ToolCallPart& call, CallOutcome outcome);
  // What a task that runs `run_call` for `context` is spawned with, to stand for the race against
  // the context's cancellation token.
  static std::shared_ptr<async::CallCancellation> call_cancellation(const ToolContext& context);

 private:
  ToolRegistry empty_like() const;
  void copy_tool_into(ToolRegistry& target, std::string_view name) const;
  // A nested-call count from the tool's metadata under `key`; else `invoker_default` for a tool that
  // makes nested calls, 0 for any other.
  std::uint64_t nested_count_for(std::string_view name, std::string_view key,
                                 std::uint64_t invoker_default) const;

  std::optional<std::uint64_t> default_max_retries_;
  std::optional<std::uint64_t> default_timeout_ms_;
  ToolExecutionHooks hooks_;
  struct Entry {
    ToolPtr tool;
    // The tool's declaration as read when it was filed, for a tool that keeps its metadata.
    std::shared_ptr<const ToolDependencyRequirements> requirements;
  };
  using Entries = std::map<std::string, Entry, std::less<>>;
  // The entries, shared by the copies of a registry until one of them changes its own: a run copies
  // its agent's registry on every start, and most runs change nothing in it. An empty registry
  // holds no map, so making and moving registries counts no references.
  class SharedEntries {
   public:
    SharedEntries() = default;
    SharedEntries(const SharedEntries&) = default;
    SharedEntries& operator=(const SharedEntries&) = default;
    // A registry moved from is empty, as one holding its own map would be.
    SharedEntries(SharedEntries&& other) noexcept = default;
    SharedEntries& operator=(SharedEntries&& other) noexcept = default;

    const Entries& get() const { return entries_ ? *entries_ : none(); }
    Entries& edit() {
      if (!entries_) {
        entries_ = std::make_shared<Entries>();
      } else if (entries_.use_count() != 1) {
        entries_ = std::make_shared<Entries>(*entries_);
      }
      return *entries_;
    }
    Entries::const_iterator find(std::string_view name) const { return get().find(name); }
    Entries::const_iterator begin() const { return get().begin(); }
    Entries::const_iterator end() const { return get().end(); }
    std::size_t size() const { return get().size(); }

   private:
    static const Entries& none() {
      static const Entries empty;
      return empty;
    }
    std::shared_ptr<Entries> entries_;
  };
  SharedEntries tools_;
  std::map<std::string, std::uint64_t, std::less<>> toolset_max_retries_;
  std::map<std::string, std::uint64_t, std::less<>> toolset_timeout_ms_;
  std::map<std::string, ToolInstruction, std::less<>> instructions_;
  // The last offered tools of a registry of fixed definitions, with the tools they were listed from.
  struct OfferedMemo {
    std::mutex mutex;
    std::shared_ptr<const std::pair<std::vector<ToolPtr>, OfferedTools>> last;
  };
  std::shared_ptr<OfferedMemo> offered_memo_ = std::make_shared<OfferedMemo>();
};

}  // namespace quorvantis::tools
