#include "quorvantis/agent/subagent/background_delegate.hpp"

#include <utility>

#include <fmt/format.h>

#include "quorvantis/agent/subagent/background_run.hpp"
#include "quorvantis/agent/subagent/delegation.hpp"
#include "quorvantis/agent/subagent/supervisor/finalizer.hpp"
#include "quorvantis/agent/subagent/supervisor/supervisor_durable.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/uuid.hpp"
#include "quorvantis/context/context_handle.hpp"
#include "quorvantis/session/evidence.hpp"
#include "quorvantis/session/store/background_subagent_store.hpp"
#include "quorvantis/session/store/run_record_store.hpp"
#include "quorvantis/session/store/session_record_store.hpp"

namespace quorvantis::agent::subagent::registry {

namespace {

namespace asio = boost::asio;
using supervisor::BackgroundSubagentError;
using supervisor::BackgroundSubagentSupervisor;
using supervisor::BackgroundSubagentTaskInfo;

constexpr std::string_view kGeneratedAgentIdInfix = "-bg-";
constexpr std::size_t kGeneratedAgentIdDigits = 8;
constexpr std::string_view kMainAgentId = "main";
constexpr std::string_view kActiveDurableAttemptConflict = "already has an active durable attempt";

tools::ToolError refusal(std::string_view tool_name, std::string message) {
  return tools::ToolError::user_error(std::string(tool_name), std::move(message));
}

// An accepted attempt that never reached its finalizer would keep its agent id busy and hold an
// active slot for the supervisor's life: it is undone on every way out, a dropped call included,
// until the finalizer has been registered.
class AcceptanceRollback {
 public:
  AcceptanceRollback(std::shared_ptr<BackgroundSubagentSupervisor> supervisor, BackgroundSubagentTaskInfo info)
      : supervisor_(std::move(supervisor)), info_(std::move(info)) {}
  AcceptanceRollback(const AcceptanceRollback&) = delete;
  AcceptanceRollback& operator=(const AcceptanceRollback&) = delete;
  ~AcceptanceRollback() {
    if (armed_) supervisor_->rollback_acceptance(info_);
  }
  void release() { armed_ = false; }

 private:
  std::shared_ptr<BackgroundSubagentSupervisor> supervisor_;
  BackgroundSubagentTaskInfo info_;
  bool armed_ = true;
};

std::string effective_agent_id(const DelegateArgs& args) {
  if (args.agent_id && !base::trim_white_space(*args.agent_id).empty()) return *args.agent_id;
  return args.subagent_name + std::string(kGeneratedAgentIdInfix) +
         base::uuid_v4_simple().substr(0, kGeneratedAgentIdDigits);
}

bool listed_under_parent(const context::AgentContext& parent, const std::string& agent_id,
                         const std::string& subagent_name) {
  const auto found = parent.agent_registry.find(agent_id);
  return found != parent.agent_registry.end() && found->second.agent_name == subagent_name &&
         found->second.parent_agent_id == parent.agent_id.str();
}

std::unexpected<BackgroundSubagentError> durability_failure(std::string detail) {
  return std::unexpected(BackgroundSubagentError::durability(std::move(detail)));
}

// The acceptance as the store keeps it, owned by this supervisor from now on.
asio::awaitable<std::expected<void, BackgroundSubagentError>> record_acceptance_durably(
    BackgroundSubagentSupervisor& supervisor, const BackgroundSubagentTaskInfo& info) {
  const auto& store = supervisor.store();
  if (!info.parent_session_id) co_return durability_failure("durable supervisor requires parent_session_id");
  if (!info.parent_run_id) co_return durability_failure("durable supervisor requires parent_run_id");
  const core::SessionId session_id(*info.parent_session_id);
  auto session = co_await store.sessions()->load_session(session_id);
  if (!session) co_return durability_failure(session.error().display());
  auto run = co_await store.runs()->load_run(session_id, *info.parent_run_id);
  if (!run) co_return durability_failure(run.error().display());
  auto profile = run->profile ? run->profile : session->profile;
  if (!profile) co_return durability_failure("durable parent has no resolved profile");
  auto record = supervisor::durable_acceptance_record(info, supervisor.scope(), std::move(*profile), run->trace_context,
                                                      supervisor.owner_id(), supervisor.fencing_generation(),
                                                      supervisor.owner_lease_ttl());
  if (!record) co_return durability_failure(std::move(record.error()));
  auto stored = co_await store.background()->record_background_subagent_acceptance(std::move(*record));
  if (stored) co_return std::expected<void, BackgroundSubagentError>{};
  const auto& error = stored.error();
  if (error.kind() == session::SessionStoreError::Kind::RecordConflict &&
      error.display().find(kActiveDurableAttemptConflict) != std::string::npos) {
    co_return std::unexpected(BackgroundSubagentError(BackgroundSubagentError::Kind::conversation_active));
  }
  co_return durability_failure(error.display());
}

base::Json acknowledgement(BackgroundSubagentSupervisor& supervisor, bool continued, const std::string& subagent_name,
                           const core::SubagentAttemptId& attempt_id, const std::string& agent_id) {
  base::Json linked_task_id = nullptr;
  for (const auto& active : supervisor.active_tasks()) {
    if (active.attempt_id == attempt_id && active.linked_task_id) linked_task_id = *active.linked_task_id;
  }
  const std::string status = continued ? "continued" : "accepted";
  auto message = fmt::format(
      "{} delegate: {} (agent_id: {}, attempt_id: {}). Do not manually poll. Use one bounded wait only when blocked; "
      "otherwise let the host deliver completion.",
      status, subagent_name, agent_id, attempt_id.str());
  return base::Json{{"status", status},
                    {"subagent_name", subagent_name},
                    {"attempt_id", attempt_id.str()},
                    {"agent_id", agent_id},
                    {"linked_task_id", std::move(linked_task_id)},
                    {"message", std::move(message)}};
}

}  // namespace

std::expected<void, tools::ToolError> validate_linked_task(const context::AgentContext& parent,
                                                           std::string_view linked_task_id, std::string_view tool_name) {
  const auto* task = parent.tool_state.tasks.get(linked_task_id);
  if (!task) return std::unexpected(refusal(tool_name, "linked_task_id is not present in the parent task scope"));
  if (task->status == context::TaskStatus::completed) {
    return std::unexpected(refusal(tool_name, "linked task is already completed"));
  }
  if (!task->blocked_by.empty()) return std::unexpected(refusal(tool_name, "linked task is blocked"));
  if (task->owner && *task->owner != parent.agent_id.str() && *task->owner != kMainAgentId) {
    return std::unexpected(refusal(tool_name, "linked task is owned by another worker"));
  }
  return {};
}

tools::ToolError background_tool_error(std::string_view tool_name, const BackgroundSubagentError& error) {
  if (error.kind() == BackgroundSubagentError::Kind::durability) {
    return refusal(tool_name, std::string(kDurableAdmissionFailedMessage));
  }
  return refusal(tool_name, error.display());
}

std::expected<void, tools::ToolError> ensure_main_agent_tool(const tools::ToolContext& call, std::string_view tool_name) {
  auto handle =
      main_agent_context_handle(call, tool_name, fmt::format("{} is only available to the owning main agent", tool_name));
  if (!handle) return base::forward_error(std::move(handle));
  return {};
}

std::expected<context::AgentContextHandle, tools::ToolError> main_agent_context_handle(const tools::ToolContext& call,
                                                                                      std::string_view tool_name,
                                                                                      std::string refusal_message) {
  const auto handle = call.dependencies.get<context::AgentContextHandle>();
  if (!handle) return std::unexpected(refusal(tool_name, std::string(kMissingContextHandleMessage)));
  if (!is_main_agent_context(handle->snapshot())) return std::unexpected(refusal(tool_name, std::move(refusal_message)));
  return *handle;
}

std::optional<std::string> durable_parent_session_id(const context::AgentContext& context) {
  return session::durable_identity_text(context.metadata, session::kDurableSessionIdKey);
}

std::optional<std::string> durable_parent_run_id(const context::AgentContext& context) {
  if (auto run = session::durable_identity_text(context.metadata, session::kDurableRunIdKey)) return run;
  if (context.run_id) return context.run_id->str();
  return std::nullopt;
}

DelegationToolHandler<DelegateArgs> background_delegate_handler(std::shared_ptr<const SubagentRegistry> subagents,
                                                                std::string tool_name,
                                                                std::shared_ptr<BackgroundSubagentSupervisor> supervisor) {
  return [subagents = std::move(subagents), tool_name = std::move(tool_name), supervisor = std::move(supervisor)](
             tools::ToolContext call, DelegateArgs args) -> asio::awaitable<tools::ToolOutcome> {
    const auto handle = call.dependencies.get<context::AgentContextHandle>();
    if (!handle) co_return std::unexpected(refusal(tool_name, std::string(kMissingContextHandleMessage)));
    const auto parent = handle->snapshot();
    if (parent.parent_run_id || parent.metadata.contains(context::kParentAgentIdKey)) {
      co_return std::unexpected(refusal(tool_name, std::string(kBackgroundMainAgentOnlyMessage)));
    }
    const auto* config = subagents->find(args.subagent_name);
    if (!config) co_return std::unexpected(refusal(tool_name, "unknown subagent: " + args.subagent_name));
    if (const auto parent_tools = call.dependencies.get<SubagentParentTools>(); parent_tools && parent_tools->tools) {
      if (auto resolved = config->tool_inheritance.resolve(*parent_tools->tools); !resolved) {
        co_return std::unexpected(refusal(tool_name, resolved.error().display()));
      }
    }

    const bool given_agent_id = args.agent_id && !base::trim_white_space(*args.agent_id).empty();
    const auto agent_id = effective_agent_id(args);
    const bool known = listed_under_parent(parent, agent_id, args.subagent_name) ||
                       supervisor->knows_conversation(agent_id, args.subagent_name);
    if (given_agent_id && !known) co_return std::unexpected(refusal(tool_name, std::string(kUnknownAgentIdMessage)));
    const auto attempt_id = core::SubagentAttemptId::generate();
    if (args.linked_task_id) {
      if (auto linked = validate_linked_task(parent, *args.linked_task_id, tool_name); !linked) {
        co_return base::forward_error(std::move(linked));
      }
    }
    std::optional<core::RunId> parent_run_id;
    if (auto run = durable_parent_run_id(parent)) parent_run_id = core::RunId(std::move(*run));

    auto accepted = supervisor->accept({attempt_id, agent_id, args.subagent_name, args.prompt, args.linked_task_id,
                                        durable_parent_session_id(parent), std::move(parent_run_id), known});
    if (!accepted) co_return std::unexpected(background_tool_error(tool_name, accepted.error()));
    AcceptanceRollback rollback(supervisor, *accepted);
    if (supervisor->store()) {
      auto recorded = co_await record_acceptance_durably(*supervisor, *accepted);
      if (!recorded) co_return std::unexpected(background_tool_error(tool_name, recorded.error()));
    }

    const auto subagent_name = args.subagent_name;
    auto run = run_background_delegate(call, std::move(args), attempt_id, agent_id, subagents, supervisor, *handle);
    auto started = supervisor::spawn_finalizer(supervisor, attempt_id, std::move(run));
    if (!started) co_return std::unexpected(background_tool_error(tool_name, started.error()));
    rollback.release();
    co_return tools::ToolResult(acknowledgement(*supervisor, known, subagent_name, attempt_id, agent_id));
  };
}

}  // namespace quorvantis::agent::subagent::registry
