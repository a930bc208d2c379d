#include "quorvantis/bundles/shell_output.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/output.hpp"
#include "quorvantis/context/tool_dependencies.hpp"

namespace quorvantis::bundles {

namespace {

constexpr std::string_view kShellResultSavedMarker =
    "\n...(middle truncated; full shell result saved in `output_file_path`)...\n";
constexpr std::string_view kShellResultUnsavedMarker = "\n...(middle truncated; failed to save full shell result)...\n";
constexpr std::string_view kShellResultNoticeLabel = "shell result";
constexpr std::array<std::string_view, 2> kShellStreamFields{"stdout", "stderr"};
constexpr std::array<std::string_view, 4> kShellPreviewKeys{"command", "process_id", "status", "return_code"};

std::size_t shell_chars(std::uint64_t count) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::size_t>::max()));
}

void put_stream(base::Json& object, std::string_view name, ShellStreamCut cut) {
  object[std::string(name)] = std::move(cut.text);
  if (cut.file_path) object[fmt::format("{}_file_path", name)] = std::move(*cut.file_path);
}

}  // namespace

std::uint64_t shell_output_truncate_limit(const tools::ToolContext& tool_context) {
  if (const auto snapshot = tool_context.dependencies.get<context::ToolRuntimeSnapshot>()) {
    return snapshot->tool_config.shell_output_truncate_limit;
  }
  return context::ToolConfig{}.shell_output_truncate_limit;
}

bool shell_output_exceeds_limit(std::string_view text, std::uint64_t limit) {
  // The prefix of `limit` characters is the whole text exactly when the text is within the limit.
  return base::utf8_prefix_scalars(text, shell_chars(limit)).size() < text.size();
}

std::string shell_output_preview(std::string_view text, std::uint64_t limit, std::string_view marker) {
  const std::size_t chars = shell_chars(limit);
  const std::string_view head = base::utf8_prefix_scalars(text, chars - chars / 2);
  const std::string_view tail =
      chars / 2 == 0 ? std::string_view() : text_chars_suffix(text, base::utf8_scalar_count(text), chars / 2);
  std::string out;
  out.reserve(head.size() + marker.size() + tail.size() + 2);
  out.append(head).append("\n").append(marker).append("\n").append(tail);
  return out;
}

boost::asio::awaitable<ShellStreamCut> truncate_shell_output(std::shared_ptr<environment::EnvironmentProvider> provider,
                                                             std::string stream_name, std::string text,
                                                             std::uint64_t limit) {
  if (!shell_output_exceeds_limit(text, limit)) co_return ShellStreamCut{std::move(text), std::nullopt};
  auto path = co_await write_scratch_output(std::move(provider), stream_name, "log", text);
  if (!path) co_return ShellStreamCut{shell_output_preview(text, limit, kShellStreamUnavailableMarker), std::nullopt};
  const auto marker = fmt::format("...(middle truncated; full output at `{}_file_path`)...", stream_name);
  co_return ShellStreamCut{shell_output_preview(text, limit, marker), std::move(path)};
}

boost::asio::awaitable<tools::ToolResult> shell_exec_output_result(
    environment::ShellOutput output, const tools::ToolContext& tool_context,
    std::shared_ptr<environment::EnvironmentProvider> provider, ShellExecArgs args) {
  const auto limit = shell_output_truncate_limit(tool_context);
  auto stdout_cut = co_await truncate_shell_output(provider, "stdout", std::move(output.stdout), limit);
  auto stderr_cut = co_await truncate_shell_output(provider, "stderr", std::move(output.stderr), limit);

  base::Json result = base::Json::object();
  result["command"] = std::move(args.command);
  result["timeout_seconds"] = args.timeout_seconds;
  result["environment"] = args.environment ? base::Json(std::move(*args.environment)) : base::Json::object();
  result["cwd"] = args.cwd ? base::Json(std::move(*args.cwd)) : base::Json();
  result["return_code"] = output.status;
  put_stream(result, "stdout", std::move(stdout_cut));
  put_stream(result, "stderr", std::move(stderr_cut));
  if (!output.metadata.empty()) result["metadata"] = std::move(output.metadata);

  // Named first: GCC 12 destroys a co_await result passed straight into a call twice.
  base::Json guarded =
      co_await guard_shell_result(std::move(provider), tool_context, std::string(kShellExecScratchLabel), std::move(result));
  co_return tools::ToolResult(std::move(guarded));
}

boost::asio::awaitable<base::Json> process_snapshot_json(std::shared_ptr<environment::EnvironmentProvider> provider,
                                                         environment::ShellProcessSnapshot snapshot,
                                                         std::uint64_t limit) {
  auto stdout_cut = co_await truncate_shell_output(provider, "stdout", std::move(snapshot.stdout), limit);
  auto stderr_cut = co_await truncate_shell_output(provider, "stderr", std::move(snapshot.stderr), limit);

  base::Json result = base::Json::object();
  result["process_id"] = std::move(snapshot.process_id);
  result["command"] = std::move(snapshot.command);
  result["status"] = base::enum_name(snapshot.status);
  put_stream(result, "stdout", std::move(stdout_cut));
  put_stream(result, "stderr", std::move(stderr_cut));
  result["return_code"] = snapshot.return_code ? base::Json(*snapshot.return_code) : base::Json();
  result["metadata"] = std::move(snapshot.metadata);
  co_return result;
}

boost::asio::awaitable<tools::ToolResult> process_result(const tools::ToolContext& tool_context,
                                                         environment::ShellProcessSnapshot snapshot) {
  auto provider = maybe_environment_provider(tool_context);
  auto value = co_await process_snapshot_json(provider, std::move(snapshot), shell_output_truncate_limit(tool_context));
  base::Json guarded = co_await guard_shell_result(std::move(provider), tool_context,
                                                   std::string(kShellProcessScratchLabel), std::move(value));
  co_return tools::ToolResult(std::move(guarded));
}

boost::asio::awaitable<base::Json> guard_shell_result(std::shared_ptr<environment::EnvironmentProvider> provider,
                                                      const tools::ToolContext& tool_context, std::string label,
                                                      base::Json value) {
  const std::size_t budget =
      shell_chars(std::max(shell_output_truncate_limit(tool_context), kShellResultMinimumBudget));
  std::string text = dump_tool_output(value);
  if (base::utf8_prefix_scalars(text, budget).size() == text.size()) co_return value;

  const std::size_t size_chars = base::utf8_scalar_count(text);
  const auto path = co_await write_scratch_output(std::move(provider), std::move(label), "json", std::move(text));
  const std::string hint = oversize_notice(size_chars, kShellResultNoticeLabel, path.has_value());

  base::Json object = value.is_object() ? std::move(value) : base::Json{{"result", std::move(value)}};
  object["truncated"] = true;
  if (path) object["output_file_path"] = *path;
  const auto existing = object.find("hint");
  object["hint"] = existing != object.end() && existing->is_string()
                       ? append_guidance(existing->get_ref<const std::string&>(), hint)
                       : hint;

  object = fit_text_fields_to_limit_with(std::move(object), kShellStreamFields, budget,
                                         path ? kShellResultSavedMarker : kShellResultUnsavedMarker,
                                         truncate_text_ends_to_budget);
  if (tool_output_chars(object) <= budget) co_return object;
  co_return minimal_shell_preview(object, path, hint);
}

base::Json minimal_shell_preview(const base::Json& object, const std::optional<std::string>& output_file_path,
                                 std::string_view hint) {
  base::Json preview = base::Json::object();
  for (const auto key : kShellPreviewKeys) {
    if (const auto it = object.find(key); it != object.end()) preview[std::string(key)] = *it;
  }
  preview["truncated"] = true;
  preview["hint"] = hint;
  if (output_file_path) preview["output_file_path"] = *output_file_path;
  return preview;
}

}  // namespace quorvantis::bundles
