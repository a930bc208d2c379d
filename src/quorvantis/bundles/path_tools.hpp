#pragma once
// The tools that create, delete, move, copy and name paths of the environment. Each takes a list
// and performs one provider operation per item, in order; the first failure ends the call and
// what was done before it stays done.

#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/record.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::bundles {

struct MkdirArgs {
  std::vector<std::string> paths;
  bool parents = false;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("paths", &MkdirArgs::paths).described("List of directory paths to create."),
        field("parents", &MkdirArgs::parents).defaulted_in_schema().described("Create intermediate directories as needed."));
  }
};

struct DeleteArgs {
  std::vector<std::string> paths;
  bool recursive = false;
  bool force = false;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("paths", &DeleteArgs::paths).described("List of file or directory paths to delete."),
        field("recursive", &DeleteArgs::recursive)
            .defaulted_in_schema()
            .described("Delete directories and their contents recursively."),
        field("force", &DeleteArgs::force).defaulted_in_schema().described("Ignore missing paths."));
  }
};

struct PathPairArgs {
  static constexpr std::string_view kName = "PathPairArgs";
  std::string src;
  std::string dst;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("src", &PathPairArgs::src).described("Source path."),
                           field("dst", &PathPairArgs::dst).described("Destination path."));
  }
};

struct PathPairsArgs {
  std::vector<PathPairArgs> pairs;
  bool overwrite = false;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("pairs", &PathPairsArgs::pairs).also_read_as("operations").described("List of {src, dst} pairs."),
        field("overwrite", &PathPairsArgs::overwrite)
            .defaulted_in_schema()
            .described("Allow overwriting existing destinations."));
  }
};

struct FilePathArgs {
  std::string file_path;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("file_path", &FilePathArgs::file_path)
                               .also_read_as("path")
                               .described("Relative path to the file or resource."));
  }
};

boost::asio::awaitable<tools::ToolOutcome> mkdir_paths(tools::ToolContext tool_context, MkdirArgs args);
boost::asio::awaitable<tools::ToolOutcome> delete_paths(tools::ToolContext tool_context, DeleteArgs args);
boost::asio::awaitable<tools::ToolOutcome> move_paths(tools::ToolContext tool_context, PathPairsArgs args);
boost::asio::awaitable<tools::ToolOutcome> copy_paths(tools::ToolContext tool_context, PathPairsArgs args);
boost::asio::awaitable<tools::ToolOutcome> resource_ref(tools::ToolContext tool_context, FilePathArgs args);

tools::ToolPtr mkdir_tool();
tools::ToolPtr delete_tool();
tools::ToolPtr move_tool();
tools::ToolPtr copy_tool();
tools::ToolPtr resource_ref_tool();

}  // namespace quorvantis::bundles
