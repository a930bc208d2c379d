#include "quorvantis/bundles/shell_exec.hpp"

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "quorvantis/async/sleep.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/helpers.hpp"
#include "quorvantis/bundles/shell_review.hpp"
#include "quorvantis/core/cancellation_race.hpp"
#include "quorvantis/environment/shell.hpp"

namespace quorvantis::bundles {

namespace {

constexpr std::string_view kShellExecEmptyCommandMessage =
    "command must not be empty. Provide a shell command string, or skip shell_exec if there is no command to run.";
constexpr std::string_view kVirtualShellPlatform = "virtual";

using ShellStartOutcome = environment::EnvironmentResult<StartedShellProcess>;

// The body of the start task: the guard is armed the moment the provider answers, inside the task.
boost::asio::awaitable<ShellStartOutcome> start_shell_process_and_arm(
    environment::ShellCommand command, std::shared_ptr<environment::ProcessShellProvider> provider) {
  auto started = co_await provider->start_process(std::move(command));
  if (!started) co_return base::forward_error(std::move(started));
  std::string process_id = started->process_id;
  co_return StartedShellProcess{std::move(*started), ProcessCleanupGuard(std::move(process_id), std::move(provider))};
}

boost::asio::awaitable<void> kill_abandoned_process(std::shared_ptr<environment::ProcessShellProvider> provider,
                                                    std::string process_id) {
  (void)co_await provider->kill_process(std::move(process_id));
}

// Kills the process and answers the killed snapshot marked timed out.
boost::asio::awaitable<std::expected<environment::ShellProcessSnapshot, tools::ToolError>> kill_timed_out_process(
    environment::ProcessShellProvider& provider, std::string_view tool_name, std::string process_id,
    std::uint64_t timeout_seconds) {
  auto killed = co_await provider.kill_process(std::move(process_id));
  if (!killed) co_return std::unexpected(tool_environment_error(tool_name, killed.error()));
  mark_process_timed_out(*killed, timeout_seconds);
  co_return std::move(*killed);
}

boost::asio::awaitable<std::expected<environment::ShellProcessSnapshot, tools::ToolError>> kill_cancelled_process(
    environment::ProcessShellProvider& provider, std::string tool_name, std::string process_id) {
  (void)co_await provider.kill_process(std::move(process_id));
  co_return std::unexpected(tools::ToolError::cancelled(std::move(tool_name), std::string(kShellRunCancelledMessage)));
}

ShellReviewContextSnapshot shell_review_snapshot(const environment::EnvironmentProvider& provider,
                                                 std::uint64_t timeout_seconds) {
  auto review = provider.shell_review_context();
  ShellReviewContextSnapshot snapshot;
  snapshot.timeout_seconds = timeout_seconds;
  snapshot.allowed_paths = std::move(review.allowed_paths);
  snapshot.default_cwd = std::move(review.default_cwd);
  snapshot.shell_platform = std::move(review.shell_platform);
  snapshot.shell_executable = std::move(review.shell_executable);
  return snapshot;
}

}  // namespace

context::ShellEnvironment merged_shell_environment(const tools::ToolContext& tool_context,
                                                   const std::optional<std::map<std::string, std::string>>& overrides) {
  context::ShellEnvironment merged;
  if (const auto snapshot = tool_context.dependencies.get<context::ShellEnvironmentSnapshot>()) {
    merged = snapshot->shell_env;
  } else if (const auto runtime = tool_context.dependencies.get<context::ToolRuntimeSnapshot>()) {
    merged = runtime->shell_env;
  }
  if (overrides) {
    for (const auto& [name, value] : *overrides) merged.insert_or_assign(name, value);
  }
  return merged;
}

bool foreground_process_shell_supported(const environment::EnvironmentProvider& provider) {
  return provider.shell_review_context().shell_platform != kVirtualShellPlatform;
}

ProcessCleanupGuard::ProcessCleanupGuard(std::string process_id,
                                         std::shared_ptr<environment::ProcessShellProvider> provider)
    : process_id_(std::move(process_id)), provider_(std::move(provider)) {}

ProcessCleanupGuard::~ProcessCleanupGuard() {
  auto provider = std::move(provider_);
  if (!provider) return;
  try {
    std::thread([process_id = std::move(process_id_), provider = std::move(provider)]() mutable {
      try {
        boost::asio::io_context context(1);
        boost::asio::co_spawn(context, kill_abandoned_process(std::move(provider), std::move(process_id)),
                              boost::asio::detached);
        context.run();
      } catch (...) {
        // Nothing is reported from a cleanup; the provider still owns the process.
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the process stays with the provider until it is killed otherwise.
  }
}

boost::asio::awaitable<std::expected<StartedShellProcess, tools::ToolError>> start_process_with_cleanup_handoff(
    environment::ShellCommand command, std::shared_ptr<environment::ProcessShellProvider> provider) {
  // A dropped join handle detaches the task, which then drops its own output, guard and all.
  auto task = async::spawn(start_shell_process_and_arm(std::move(command), std::move(provider)));
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(tool_execution_error(kShellExecTool, joined.error()));
  if (!*joined) co_return std::unexpected(tool_environment_error(kShellExecTool, joined->error()));
  co_return std::move(**joined);
}

std::optional<std::chrono::steady_clock::time_point> process_polling_deadline(std::chrono::steady_clock::time_point now,
                                                                              std::uint64_t timeout_seconds) {
  using Clock = std::chrono::steady_clock;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (left < 0 || timeout_seconds > static_cast<std::uint64_t>(left)) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::int64_t>(timeout_seconds));
}

boost::asio::awaitable<std::expected<environment::ShellProcessSnapshot, tools::ToolError>> wait_process_polling(
    std::shared_ptr<environment::ProcessShellProvider> provider, std::string tool_name, std::string process_id,
    std::uint64_t timeout_seconds, const tools::ToolContext& tool_context, bool kill_on_timeout, MonotonicNow now) {
  const auto deadline = process_polling_deadline(now(), timeout_seconds);
  const core::CancellationToken token = tool_context.cancellation_token;
  while (true) {
    if (token.is_cancelled()) co_return co_await kill_cancelled_process(*provider, tool_name, process_id);
    auto snapshot = co_await provider->wait_process(process_id, 0);
    if (!snapshot) co_return std::unexpected(tool_environment_error(tool_name, snapshot.error()));
    if (snapshot->status != environment::ShellProcessStatus::running) {
      // A provider that enforced the timeout itself reports it like a timeout of this loop.
      if (kill_on_timeout && base::json_flag(snapshot->metadata, "timed_out") &&
          !snapshot->stderr.ends_with(environment::shell::kShellTimedOut)) {
        mark_process_timed_out(*snapshot, timeout_seconds);
      }
      co_return std::move(*snapshot);
    }
    if (timeout_seconds == 0 || (deadline && now() >= *deadline)) {
      if (!kill_on_timeout) co_return std::move(*snapshot);
      co_return co_await kill_timed_out_process(*provider, tool_name, process_id, timeout_seconds);
    }
    if (!co_await core::race_cancellation(token, async::sleep_for(kProcessPollInterval))) {
      co_return co_await kill_cancelled_process(*provider, tool_name, process_id);
    }
  }
}

void mark_process_timed_out(environment::ShellProcessSnapshot& snapshot, std::uint64_t timeout_seconds) {
  snapshot.metadata.insert_or_assign("timed_out", true);
  snapshot.metadata.insert_or_assign("timeout_seconds", timeout_seconds);
  if (!snapshot.stderr.empty() && snapshot.stderr.back() != '\n') snapshot.stderr.push_back('\n');
  snapshot.stderr.append(environment::shell::kShellTimedOut);
}

environment::ShellOutput shell_output_from_snapshot(const environment::ShellProcessSnapshot& snapshot) {
  environment::ShellOutput output;
  output.stdout = snapshot.stdout;
  output.stderr = snapshot.stderr;
  output.metadata = snapshot.metadata;
  output.metadata.insert_or_assign("process_id", snapshot.process_id);
  output.metadata.insert_or_assign("process_status", base::enum_name(snapshot.status));
  output.status = snapshot.return_code.value_or(snapshot.status == environment::ShellProcessStatus::completed ? 0 : -1);
  return output;
}

boost::asio::awaitable<tools::ToolOutcome> shell_exec(tools::ToolContext tool_context, ShellExecArgs args) {
  if (base::trim_white_space(args.command).empty()) {
    co_return std::unexpected(tool_feedback(kShellExecTool, std::string(kShellExecEmptyCommandMessage)));
  }
  auto merged = merged_shell_environment(tool_context, args.environment);
  std::vector<std::string> environment_keys;
  environment_keys.reserve(merged.size());
  for (const auto& entry : merged) environment_keys.push_back(entry.first);
  environment::ShellCommand command{args.command, args.timeout_seconds, args.cwd, std::move(merged)};

  auto process_provider = maybe_process_provider(tool_context);
  std::shared_ptr<environment::EnvironmentProvider> environment_provider;
  if (args.background) {
    if (!process_provider) co_return std::unexpected(tool_user_error(kShellExecTool, std::string(kMissingProcessShellMessage)));
  } else {
    environment_provider = maybe_environment_provider(tool_context);
    if (!environment_provider) co_return std::unexpected(tool_user_error(kShellExecTool, std::string(kMissingEnvironmentMessage)));
  }
  const environment::EnvironmentProvider& chosen =
      args.background ? static_cast<const environment::EnvironmentProvider&>(*process_provider) : *environment_provider;

  auto review = co_await review_shell_command_or_block(shell_review_snapshot(chosen, args.timeout_seconds),
                                                       std::move(environment_keys), tool_context, args.command,
                                                       args.cwd, args.timeout_seconds, args.background);
  if (auto* result = std::get_if<tools::ToolResult>(&review.value)) co_return std::move(*result);
  if (auto* error = std::get_if<tools::ToolError>(&review.value)) co_return std::unexpected(std::move(*error));

  if (args.background) {
    auto started = co_await start_process_with_cleanup_handoff(std::move(command), process_provider);
    if (!started) co_return base::forward_error(std::move(started));
    auto result = co_await process_result(tool_context, std::move(started->snapshot));
    started->guard.disarm();
    co_return result;
  }

  if (process_provider && foreground_process_shell_supported(*environment_provider)) {
    auto started = co_await start_process_with_cleanup_handoff(std::move(command), process_provider);
    if (!started) co_return base::forward_error(std::move(started));
    auto finished = co_await wait_process_polling(process_provider, std::string(kShellExecTool),
                                                  started->snapshot.process_id, args.timeout_seconds, tool_context,
                                                  true);
    if (!finished) co_return base::forward_error(std::move(finished));
    started->guard.disarm();
    co_return co_await shell_exec_output_result(shell_output_from_snapshot(*finished), tool_context,
                                                std::move(environment_provider), std::move(args));
  }

  auto output = co_await environment_provider->run_shell(std::move(command));
  if (!output) co_return std::unexpected(tool_environment_error(kShellExecTool, output.error()));
  co_return co_await shell_exec_output_result(std::move(*output), tool_context, std::move(environment_provider),
                                              std::move(args));
}

}  // namespace quorvantis::bundles
