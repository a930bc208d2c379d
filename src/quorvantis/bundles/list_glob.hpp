#pragma once
// The two read-only listing tools: `ls` lists one directory, `glob` finds paths matching a
// pattern under a root. Both answer one JSON object held to the filesystem byte budget (a preview
// and a scratch file with the full text when it is over), and remind the model to read skill
// documents when a SKILL.md file is among the results. The skill-document helpers are shared
// with `grep`.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/async/semaphore.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/tools/error.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::bundles {

inline constexpr std::int64_t kListDefaultMaxEntries = 500;
inline constexpr std::int64_t kGlobDefaultMaxResults = 500;
// `ls` calls running at once, process-wide.
inline constexpr std::size_t kLsConcurrencyPermits = 16;

inline constexpr std::string_view kSkillDocumentReminderKey = "system-reminder";
inline constexpr std::string_view kSkillDocumentReminder =
    "Skill documents were found in the results. Before applying a skill, read each relevant SKILL.md in full with "
    "`view`; paths and grep snippets are not sufficient to assess applicability, and discovery alone does not "
    "activate a skill.";

std::string default_root();

struct ListArgs {
  std::string path = default_root();
  std::optional<std::vector<std::string>> ignore;
  std::int64_t max_entries = kListDefaultMaxEntries;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("path", &ListArgs::path)
            .defaulted_in_schema()
            .also_read_as("root")
            .described("Directory relative path."),
        field("ignore", &ListArgs::ignore)
            .defaulted_in_schema()
            .nullable_in_schema()
            .described("Glob patterns to ignore."),
        field("max_entries", &ListArgs::max_entries)
            .defaulted_in_schema()
            .with_format("int")
            .described("Maximum number of entries to return. Use -1 for unlimited."));
  }
};

struct GlobArgs {
  static constexpr std::string_view kName = "GlobArgs";
  std::string pattern;
  std::string root = default_root();
  bool include_hidden = false;
  bool include_ignored = false;
  std::int64_t max_results = kGlobDefaultMaxResults;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("pattern", &GlobArgs::pattern).described("Ripgrep-style glob pattern to match files and directories."),
        field("root", &GlobArgs::root).defaulted_in_schema().also_read_as("path").described(
            "Logical root to search from."),
        field("include_hidden", &GlobArgs::include_hidden)
            .defaulted_in_schema()
            .described("Include hidden dot paths such as .git, .venv, and .env. The search root's direct .agents "
                       "child is always visible."),
        field("include_ignored", &GlobArgs::include_ignored)
            .defaulted_in_schema()
            .described("Include files ignored by .gitignore and nested ignore files."),
        field("max_results", &GlobArgs::max_results)
            .defaulted_in_schema()
            .with_format("int")
            .described("Maximum number of results to return. Use -1 for unlimited."));
  }
};

// The last component (after the last slash, backslashes read as slashes) is exactly "SKILL.md".
bool is_skill_document(std::string_view path);
// Sets "system-reminder" of the object to the skill reminder.
void add_skill_document_reminder(base::Json& object);
// The provider path of a listed entry: providers answer entries relative to the listed directory
// or already prefixed with it.
std::string listed_entry_path(std::string_view base, std::string_view entry);

// Feedback when the root holds NUL, LF or CR: the model tried to give several roots at once.
std::expected<void, tools::ToolError> ensure_single_root(std::string_view tool_name, std::string_view root);

// The limiter every `ls` call holds a permit of; made on first use, never closed.
async::Semaphore& ls_concurrency_limit();

// The result to return for a full result: itself when it fits, else the preview (the full text
// saved to a scratch file when the provider takes it).
boost::asio::awaitable<std::expected<base::Json, tools::ToolError>> guard_ls_output(
    base::Json full, std::string tool_name, std::size_t limit_bytes,
    std::shared_ptr<environment::EnvironmentProvider> provider);
boost::asio::awaitable<std::expected<base::Json, tools::ToolError>> guard_glob_output(
    base::Json full, std::string tool_name, std::size_t limit_bytes,
    std::shared_ptr<environment::EnvironmentProvider> provider);

boost::asio::awaitable<tools::ToolOutcome> list_files(tools::ToolContext tool_context, ListArgs args);
boost::asio::awaitable<tools::ToolOutcome> glob_files(tools::ToolContext tool_context, GlobArgs args);

tools::ToolPtr ls_tool();
tools::ToolPtr glob_tool();

}  // namespace quorvantis::bundles
