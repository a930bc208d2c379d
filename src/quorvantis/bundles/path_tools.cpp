#include "quorvantis/bundles/path_tools.hpp"

#include <fmt/format.h>

#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/helpers.hpp"

namespace quorvantis::bundles {

namespace {

constexpr std::string_view kMkdirTool = "mkdir";
constexpr std::string_view kDeleteTool = "delete";
constexpr std::string_view kMoveTool = "move";
constexpr std::string_view kCopyTool = "copy";
constexpr std::string_view kResourceRefTool = "resource_ref";

tools::ToolOutcome path_tool_failure(tools::ToolError error) { return std::unexpected(std::move(error)); }

// Moves and copies differ only in the operation, the tool name and the result key.
boost::asio::awaitable<tools::ToolOutcome> transfer_paths(tools::ToolContext tool_context, PathPairsArgs args,
                                                          std::string_view tool_name, std::string_view done_key,
                                                          bool move) {
  auto provider = required_environment_provider(tool_context, tool_name);
  if (!provider) co_return path_tool_failure(std::move(provider.error()));
  base::Json done = base::Json::array();
  for (const auto& pair : args.pairs) {
    environment::EnvironmentResult<void> outcome;
    if (move) {
      outcome = co_await (*provider)->move_path(pair.src, pair.dst, args.overwrite);
    } else {
      outcome = co_await (*provider)->copy_path(pair.src, pair.dst, args.overwrite);
    }
    if (!outcome) co_return path_tool_failure(tool_environment_error(tool_name, outcome.error()));
    done.push_back(base::Json{{"src", pair.src}, {"dst", pair.dst}});
  }
  co_return tools::ToolResult(base::Json{{std::string(done_key), std::move(done)}, {"overwrite", args.overwrite}});
}

}  // namespace

boost::asio::awaitable<tools::ToolOutcome> mkdir_paths(tools::ToolContext tool_context, MkdirArgs args) {
  auto provider = required_environment_provider(tool_context, kMkdirTool);
  if (!provider) co_return path_tool_failure(std::move(provider.error()));
  for (const auto& path : args.paths) {
    if (auto created = co_await (*provider)->create_dir(path, args.parents); !created) {
      co_return path_tool_failure(tool_environment_error(kMkdirTool, created.error()));
    }
  }
  co_return tools::ToolResult(base::Json{{"created", args.paths}, {"parents", args.parents}});
}

boost::asio::awaitable<tools::ToolOutcome> delete_paths(tools::ToolContext tool_context, DeleteArgs args) {
  auto provider = required_environment_provider(tool_context, kDeleteTool);
  if (!provider) co_return path_tool_failure(std::move(provider.error()));
  std::vector<std::string> deleted;
  std::vector<std::string> missing;
  for (const auto& path : args.paths) {
    auto outcome = co_await (*provider)->delete_path(path, args.recursive);
    if (outcome) {
      deleted.push_back(path);
    } else if (args.force && outcome.error().kind() == environment::EnvironmentError::Kind::not_found) {
      missing.push_back(path);
    } else {
      co_return path_tool_failure(tool_environment_error(kDeleteTool, outcome.error()));
    }
  }
  co_return tools::ToolResult(base::Json{
      {"deleted", std::move(deleted)}, {"missing", std::move(missing)}, {"recursive", args.recursive}, {"force", args.force}});
}

boost::asio::awaitable<tools::ToolOutcome> move_paths(tools::ToolContext tool_context, PathPairsArgs args) {
  co_return co_await transfer_paths(std::move(tool_context), std::move(args), kMoveTool, "moved", true);
}

boost::asio::awaitable<tools::ToolOutcome> copy_paths(tools::ToolContext tool_context, PathPairsArgs args) {
  co_return co_await transfer_paths(std::move(tool_context), std::move(args), kCopyTool, "copied", false);
}

boost::asio::awaitable<tools::ToolOutcome> resource_ref(tools::ToolContext tool_context, FilePathArgs args) {
  auto provider = required_environment_provider(tool_context, kResourceRefTool);
  if (!provider) co_return path_tool_failure(std::move(provider.error()));
  // A name only: the path is neither checked nor normalised, so it may not exist yet.
  const std::string id = (*provider)->id();
  environment::ResourceRef reference;
  reference.id = fmt::format("{}:{}", id, args.file_path);
  reference.uri = fmt::format("env://{}/{}", id, args.file_path);
  reference.metadata.emplace("provider_id", id);
  reference.metadata.emplace("file_path", args.file_path);
  co_return tools::ToolResult(environment::to_json(reference));
}

tools::ToolPtr mkdir_tool() {
  return static_strict_sequential_tool<MkdirArgs>(std::string(kMkdirTool),
                                                  "Create directories through a host/provider operation envelope.",
                                                  kEnvironmentCapabilities, mkdir_paths);
}

tools::ToolPtr delete_tool() {
  return static_strict_sequential_tool<DeleteArgs>(
      std::string(kDeleteTool), "Delete files or directories through a host/provider operation envelope.",
      kEnvironmentCapabilities, delete_paths);
}

tools::ToolPtr move_tool() {
  return static_strict_sequential_tool<PathPairsArgs>(
      std::string(kMoveTool), "Move files or directories through a host/provider operation envelope.",
      kEnvironmentCapabilities, move_paths);
}

tools::ToolPtr copy_tool() {
  return static_strict_sequential_tool<PathPairsArgs>(std::string(kCopyTool),
                                                      "Copy files through a host/provider operation envelope.",
                                                      kEnvironmentCapabilities, copy_paths);
}

tools::ToolPtr resource_ref_tool() {
  return static_strict_tool<FilePathArgs>(std::string(kResourceRefTool),
                                          "Create a stable provider-scoped resource reference for a path.",
                                          kEnvironmentCapabilities, resource_ref);
}

}  // namespace quorvantis::bundles
