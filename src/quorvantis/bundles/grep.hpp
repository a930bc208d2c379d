#pragma once
// The `grep` tool: a regular-expression search through the environment's provider, answered as
// one JSON object within the filesystem byte budget. Too large an answer loses its context lines
// and has its long lines cut; too large even then, it is saved to a scratch file and previewed.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/bundles/list_glob.hpp"
#include "quorvantis/context/config.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/tools/error.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::bundles {

inline constexpr std::string_view kGrepContextDroppedNote =
    "Context dropped to reduce output size. Use view to read specific files.";

std::string default_grep_include();

struct GrepArgs {
  static constexpr std::string_view kName = "GrepArgs";
  std::string pattern;
  std::string include = default_grep_include();
  std::string root = default_root();
  std::int64_t context_lines = 2;
  std::int64_t max_results = 100;
  std::int64_t max_matches_per_file = 20;
  std::int64_t max_files = 50;
  bool include_hidden = false;
  bool include_ignored = false;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using A = GrepArgs;
    return std::make_tuple(
        field("pattern", &A::pattern).described("Ripgrep-style regular expression pattern to search for."),
        field("include", &A::include).defaulted_in_schema().described("Ripgrep-style glob pattern used to select files."),
        field("root", &A::root).defaulted_in_schema().also_read_as("path").described("Logical root to search from."),
        field("context_lines", &A::context_lines)
            .defaulted_in_schema()
            .with_format("int")
            .described("Context lines before and after matches."),
        field("max_results", &A::max_results)
            .defaulted_in_schema()
            .with_format("int")
            .described("Maximum total matches. Use -1 for unlimited."),
        field("max_matches_per_file", &A::max_matches_per_file)
            .defaulted_in_schema()
            .with_format("int")
            .described("Maximum matches per file. Use -1 for unlimited."),
        field("max_files", &A::max_files)
            .defaulted_in_schema()
            .with_format("int")
            .described("Maximum files to search. Use -1 for unlimited."),
        field("include_hidden", &A::include_hidden)
            .defaulted_in_schema()
            .described("Include hidden dot paths such as .git, .venv, and .env. The search root's direct .agents "
                       "child is always visible."),
        field("include_ignored", &A::include_ignored)
            .defaulted_in_schema()
            .described("Include files ignored by .gitignore and nested ignore files."));
  }
};

// The answer to return for a full answer: itself within the smaller of the budget and the grep
// threshold; else the reduced answer within the budget; else the preview of the reduced answer,
// whose text goes to a scratch file.
boost::asio::awaitable<std::expected<base::Json, tools::ToolError>> guard_grep_output(
    base::Json full, context::ToolConfig config, std::shared_ptr<environment::EnvironmentProvider> provider);

boost::asio::awaitable<tools::ToolOutcome> grep_files(tools::ToolContext tool_context, GrepArgs args);

tools::ToolPtr grep_tool();

}  // namespace quorvantis::bundles
