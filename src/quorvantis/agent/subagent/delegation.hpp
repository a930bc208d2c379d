#pragma once
// Running one delegated child, for blocking and background delegation alike, and the call of the
// blocking "delegate" tool. The child runs on a context derived from its parent's and is absorbed
// back into it once it has run; lifecycle, stream-record and usage events go to the parent. The
// configured agent, its hooks and bundles are shared and never changed: the child runs a private
// copy.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvantis/agent/subagent/config.hpp"
#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"
#include "quorvantis/agent/subagent/task.hpp"
#include "quorvantis/agent/subagent/tool_definitions.hpp"
#include "quorvantis/runtime/outcomes/phase_outcomes.hpp"
#include "quorvantis/runtime/run_loop.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::agent::subagent {

struct SubagentResult {
  std::string subagent_name;
  SubagentTask task;
  runtime::AgentRunResult result;
};

namespace registry {

inline constexpr std::string_view kSubagentStartedEvent = "subagent_started";
inline constexpr std::string_view kSubagentCompletedEvent = "subagent_completed";
inline constexpr std::string_view kUsageSnapshotEvent = runtime::run_loop::kUsageSnapshotEvent;
inline constexpr std::string_view kParentTaskIdKey = "parent_task_id";
// Never offered to a child: a delegated child cannot ask the user.
inline constexpr std::string_view kAskUserQuestionToolName = "ask_user_question";
inline constexpr std::string_view kMissingContextHandleMessage = "missing AgentContextHandle dependency";

// Runs the child of `subagent_name` on a context derived from `parent` and absorbs it back. The
// parent is held for the whole call. `stream_sink` is the parent's live stream, which receives the
// child's records as they happen; `child_control` gives a background child its cancellation and
// steering. Dropped while waiting, the child is dropped where it stands and nothing more is
// published or absorbed.
runtime::AgentTask<SubagentResult> delegate_task_with_stream_sink(
    const SubagentRegistry& subagents, std::string subagent_name, SubagentTask task, context::AgentContext& parent,
    std::optional<stream::AgentStreamSink> stream_sink,
    std::optional<supervisor::BackgroundSubagentChildControl> child_control);

// Gives the delegating copy of a caller's context what its tool call brought: the call's trace
// context, the trace recorder and the parent's tools.
void adopt_call_dependencies(context::AgentContext& delegating, const tools::ToolContext& call);

// The handler of the blocking delegation tool named `tool_name`: it delegates on a snapshot of the
// caller's context and writes the snapshot back, whatever the outcome.
DelegationToolHandler<BlockingDelegateArgs> blocking_delegate_handler(std::shared_ptr<const SubagentRegistry> subagents,
                                                                      std::string tool_name);

}  // namespace registry

}  // namespace quorvantis::agent::subagent
