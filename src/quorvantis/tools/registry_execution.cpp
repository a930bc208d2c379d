// Toolset insertion with its lifecycle, and the execution of one call: the two asynchronous
// operations of the registry, kept apart from its plain contents.

#include <set>

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "quorvantis/async/call_cancellation.hpp"
#include "quorvantis/base/debug_quote.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/core/cancellation_race.hpp"
#include "quorvantis/tools/deadline.hpp"
#include "quorvantis/tools/registry.hpp"

namespace quorvantis::tools {

namespace {

ToolError cancelled_by_run(const std::string& tool_name) {
  return ToolError::cancelled(tool_name, std::string(kRunCancellationRequested));
}

bool is_control_flow(const ToolError& error) {
  return error.kind() == ToolError::Kind::approval_required || error.kind() == ToolError::Kind::call_deferred;
}

// The tool's outcome, or `timeout` when its limit passed first.
asio::awaitable<ToolOutcome> call_within_limit(asio::awaitable<ToolOutcome> call, std::optional<std::uint64_t> timeout,
                                               std::string tool_name) {
  auto outcome = co_await within_limit(std::move(call), timeout);
  if (!outcome) co_return std::unexpected(ToolError::timeout(*timeout, std::move(tool_name)));
  co_return std::move(*outcome);
}

// What the tool reads of the call it serves, kept beside what the caller put in its metadata.
void add_call_metadata(ToolContext& context, const model::ToolCallPart& call) {
  context.metadata.try_emplace("tool_call_id", call.id);
  context.metadata.try_emplace("tool_name", call.name);
}

void publish_failure(context::AgentContext& context, const ToolsetLifecycleError& error,
                     const std::optional<std::string>& id) {
  context.publish_event(error.to_report(id).into_event());
}

}  // namespace

std::optional<ToolsetLifecycleError> ToolRegistry::validate_prepared_toolset_names(
    const Toolset& toolset, const std::vector<ToolPtr>& tools) const {
  std::set<std::string, std::less<>> seen;
  for (const auto& tool : tools) {
    auto name = tool->name();
    if (seen.contains(name)) {
      return ToolsetLifecycleError::failed(
          toolset.name(), fmt::format("duplicate tool name {} within prepared toolset", base::debug_quote(name)));
    }
    if (contains(name)) {
      return ToolsetLifecycleError::failed(
          toolset.name(), fmt::format("duplicate tool name {} across prepared toolsets", base::debug_quote(name)));
    }
    seen.insert(std::move(name));
  }
  return std::nullopt;
}

asio::awaitable<LifecycleOutcome> ToolRegistry::insert_toolset_with_context_mode(ToolRegistry& registry,
                                                                                 context::AgentContext& context,
                                                                                 ToolsetPtr toolset,
                                                                                 bool enter_context) {
  const auto policy = toolset->lifecycle_policy();

  if (enter_context && policy.enter_before_prepare) {
    const auto limit = policy.initialization_timeout_ms;
    auto entered = co_await within_limit(toolset->enter_with_context(context), limit);
    if (!entered) co_return std::unexpected(ToolsetLifecycleError::timed_out(*limit, toolset->name()));
    if (!*entered) {
      publish_failure(context, entered->error(), toolset->id());
      co_return std::unexpected(std::move(entered->error()));
    }
    context.publish_event((*entered)->into_event());
  }

  const auto limit = policy.read_timeout_ms ? policy.read_timeout_ms : policy.initialization_timeout_ms;
  auto prepared = co_await within_limit(toolset->prepare_with_context(context), limit);
  if (!prepared) co_return std::unexpected(ToolsetLifecycleError::timed_out(*limit, toolset->name()));
  if (!*prepared) {
    publish_failure(context, prepared->error(), toolset->id());
    co_return std::unexpected(std::move(prepared->error()));
  }
  ToolsetPreparation& preparation = **prepared;

  const bool fail_unavailable =
      preparation.report.state == ToolsetLifecycleState::unavailable && policy.fail_on_unavailable;
  if (auto error = registry.validate_prepared_toolset_names(*toolset, preparation.tools)) {
    publish_failure(context, *error, toolset->id());
    co_return std::unexpected(std::move(*error));
  }
  registry.insert_prepared_toolset(*toolset, preparation.tools, preparation.instructions);
  context.publish_event(preparation.report.into_event());
  if (fail_unavailable) {
    co_return std::unexpected(
        ToolsetLifecycleError::unavailable(toolset->name(), preparation.report.message.value_or("toolset unavailable")));
  }
  co_return std::move(preparation.report);
}

asio::awaitable<ToolRegistry::CallOutcome> ToolRegistry::run_call(ToolContext& context, const model::ToolCallPart& call,
                                                                  async::CallCancellation* bound) const {
  const ToolPtr tool = get(call.name);
  if (!tool) co_return CallOutcome{std::unexpected(ToolError::not_found(call.name)), std::nullopt};

  if (const auto* invalid = std::get_if<model::ToolArguments::Invalid>(&call.arguments.value())) {
    co_return CallOutcome{
        std::unexpected(ToolError::invalid_arguments(
            call.name, fmt::format("tool arguments must be valid JSON before execution: {}", invalid->error))),
        std::nullopt};
  }

  // Hooks see the call's metadata on the context they are given; without hooks only each attempt's
  // context needs it, and the context kept for a retry stays as the caller made it.
  const bool hooked = !hooks_.empty();
  if (hooked) {
    add_call_metadata(context, call);
    const base::Json arguments = call.arguments.execution_value();
    if (auto vetoed = co_await hooks_.run_before(context, call, arguments)) {
      co_return CallOutcome{std::unexpected(std::move(*vetoed)), std::nullopt};
    }
  }

  const auto timeout = timeout_ms_for(call.name);
  const std::uint64_t budget = max_retries_for(call.name);
  const std::uint64_t base_retry = context.retry;
  // Copies share the flag: this one outlives the contexts moved into the tool.
  const core::CancellationToken token = context.cancellation_token;
  for (std::uint64_t attempts = 0;; ++attempts) {
    // A context is copied only for what may still read it: a retry, or the hooks after the call.
    ToolContext attempt_context = attempts < budget ? ToolContext(context) : std::move(context);
    if (!hooked) add_call_metadata(attempt_context, call);
    attempt_context.retry = base::saturating_add(base_retry, attempts);
    attempt_context.max_retries = budget;

    // The attempt: the tool raced against the call's cancellation token (which wins a tie) and, when
    // it has one, its time limit. Each attempt reads the arguments afresh from the call. A call whose
    // task carries the token's cancellation (`bound`) awaits the tool inline; any other races it.
    std::optional<ToolOutcome> finished;
    if (!token.is_cancelled()) {
      // Named, not awaited in one expression: GCC 12 can destroy a temporary of a co_await
      // expression twice.
      auto attempt = tool->call(hooked ? ToolContext(attempt_context) : std::move(attempt_context),
                                call.arguments.execution_value());
      if (bound && !timeout) {
        const async::CallCancellation::Armed armed(*bound);
        try {
          ToolOutcome value = co_await std::move(attempt);
          finished.emplace(std::move(value));
        } catch (const boost::system::system_error& error) {
          if (error.code() != boost::asio::error::operation_aborted || !token.is_cancelled()) throw;
        }
      } else {
        if (timeout) attempt = call_within_limit(std::move(attempt), timeout, call.name);
        auto raced = co_await core::race_cancellation(token, std::move(attempt));
        if (raced) finished.emplace(std::move(*raced));
      }
    }
    // The token's cancellation of the call's wait is spent: what follows runs as before it.
    if (bound && bound->take_event_cancellation()) co_await asio::this_coro::reset_cancellation_state();
    ToolOutcome outcome = finished && !token.is_cancelled() ? std::move(*finished)
                                                             : ToolOutcome(std::unexpected(cancelled_by_run(call.name)));

    if (hooked) {
      if (!outcome && is_control_flow(outcome.error())) {
        // Hooks see the control-flow outcome but cannot change it.
        ToolExecutionOutcome copy = outcome;
        (void)co_await hooks_.run_after_mutating(attempt_context, call, copy);
      } else if (auto replaced = co_await hooks_.run_after_mutating(attempt_context, call, outcome)) {
        outcome = std::unexpected(std::move(*replaced));
      }
    }

    if (!outcome && outcome.error().retried() && attempts < budget) continue;
    co_return CallOutcome{std::move(outcome), std::pair{attempts, budget}};
  }
}

asio::awaitable<model::ToolReturnPart> ToolRegistry::execute_call(ToolContext context,
                                                                  const model::ToolCallPart& call) const {
  auto result = co_await run_call(context, call);
  co_return call_return(call, std::move(result));
}

std::shared_ptr<async::CallCancellation> ToolRegistry::call_cancellation(const ToolContext& context) {
  core::CancellationToken token = context.cancellation_token;
  return std::make_shared<async::CallCancellation>(static_cast<async::Event&>(token.branch()));
}

model::ToolReturnPart ToolRegistry::call_return(const model::ToolCallPart& call, CallOutcome outcome) {
  if (outcome.outcome) return success_return(call, std::move(*outcome.outcome));
  if (!outcome.retries) return error_return(call, outcome.outcome.error());
  return retry_error_return(call, outcome.outcome.error(), outcome.retries->first, outcome.retries->second);
}

}  // namespace quorvantis::tools
