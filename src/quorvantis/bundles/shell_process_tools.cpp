#include "quorvantis/bundles/shell_process_tools.hpp"

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record_codec.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/helpers.hpp"
#include "quorvantis/bundles/shell_exec.hpp"
#include "quorvantis/bundles/shell_output.hpp"

namespace quorvantis::bundles {

namespace {

using ProcessProviderOutcome = std::expected<std::shared_ptr<environment::ProcessShellProvider>, tools::ToolError>;

ProcessProviderOutcome required_process_provider(const tools::ToolContext& tool_context, std::string_view tool_name) {
  if (auto provider = maybe_process_provider(tool_context)) return provider;
  return std::unexpected(tool_user_error(tool_name, std::string(kMissingProcessShellMessage)));
}

// The process result of a provider's answer, or its error for the tool.
boost::asio::awaitable<tools::ToolOutcome> process_answer(
    const tools::ToolContext& tool_context, std::string_view tool_name,
    environment::EnvironmentResult<environment::ShellProcessSnapshot> answer) {
  if (!answer) co_return std::unexpected(tool_environment_error(tool_name, answer.error()));
  co_return co_await process_result(tool_context, std::move(*answer));
}

// The snapshot's record, its streams cut as in a process result.
boost::asio::awaitable<base::Json> status_snapshot_json(std::shared_ptr<environment::EnvironmentProvider> provider,
                                                        environment::ShellProcessSnapshot snapshot,
                                                        std::uint64_t limit) {
  base::Json record = base::to_json(snapshot);
  for (const auto* stream : {"stdout", "stderr"}) {
    auto cut = co_await truncate_shell_output(provider, stream, record[stream].get<std::string>(), limit);
    record[stream] = std::move(cut.text);
    if (cut.file_path) record[fmt::format("{}_file_path", stream)] = std::move(*cut.file_path);
  }
  co_return record;
}

}  // namespace

boost::asio::awaitable<tools::ToolOutcome> shell_wait(tools::ToolContext tool_context, ShellWaitArgs args) {
  auto provider = required_process_provider(tool_context, kShellWaitTool);
  if (!provider) co_return base::forward_error(std::move(provider));
  auto snapshot = co_await wait_process_polling(std::move(*provider), std::string(kShellWaitTool),
                                                std::move(args.process_id), args.timeout_seconds, tool_context, false);
  if (!snapshot) co_return base::forward_error(std::move(snapshot));
  co_return co_await process_result(tool_context, std::move(*snapshot));
}

boost::asio::awaitable<tools::ToolOutcome> shell_status(tools::ToolContext tool_context, tools::EmptyToolArgs) {
  auto provider = required_process_provider(tool_context, kShellStatusTool);
  if (!provider) co_return base::forward_error(std::move(provider));
  auto listed = co_await (*provider)->list_processes();
  if (!listed) co_return std::unexpected(tool_environment_error(kShellStatusTool, listed.error()));

  auto environment_provider = maybe_environment_provider(tool_context);
  const auto limit = shell_output_truncate_limit(tool_context);
  base::Json processes = base::Json::array();
  for (auto& snapshot : *listed) {
    // Named first: GCC 12 destroys a co_await result passed straight into a call twice.
    base::Json record = co_await status_snapshot_json(environment_provider, std::move(snapshot), limit);
    processes.push_back(std::move(record));
  }
  base::Json answer = base::Json::object();
  answer["processes"] = std::move(processes);
  base::Json guarded = co_await guard_shell_result(std::move(environment_provider), tool_context,
                                                   std::string(kShellStatusScratchLabel), std::move(answer));
  co_return tools::ToolResult(std::move(guarded));
}

boost::asio::awaitable<tools::ToolOutcome> shell_input(tools::ToolContext tool_context, ShellInputArgs args) {
  auto provider = required_process_provider(tool_context, kShellInputTool);
  if (!provider) co_return base::forward_error(std::move(provider));
  auto answer = co_await (*provider)->input_process(std::move(args.process_id), std::move(args.text), args.close_stdin);
  co_return co_await process_answer(tool_context, kShellInputTool, std::move(answer));
}

boost::asio::awaitable<tools::ToolOutcome> shell_signal(tools::ToolContext tool_context, ShellSignalArgs args) {
  auto provider = required_process_provider(tool_context, kShellSignalTool);
  if (!provider) co_return base::forward_error(std::move(provider));
  auto answer = co_await (*provider)->signal_process(std::move(args.process_id), args.signal);
  co_return co_await process_answer(tool_context, kShellSignalTool, std::move(answer));
}

boost::asio::awaitable<tools::ToolOutcome> shell_kill(tools::ToolContext tool_context, ProcessIdArgs args) {
  auto provider = required_process_provider(tool_context, kShellKillTool);
  if (!provider) co_return base::forward_error(std::move(provider));
  auto answer = co_await (*provider)->kill_process(std::move(args.process_id));
  co_return co_await process_answer(tool_context, kShellKillTool, std::move(answer));
}

}  // namespace quorvantis::bundles
