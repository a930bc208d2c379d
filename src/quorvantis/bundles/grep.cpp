#include "quorvantis/bundles/grep.hpp"

#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/helpers.hpp"
#include "quorvantis/bundles/output.hpp"

namespace quorvantis::bundles {

namespace {

constexpr std::string_view kGrepTool = "grep";

tools::ToolOutcome grep_failure(tools::ToolError error) { return std::unexpected(std::move(error)); }

}  // namespace

std::string default_grep_include() { return "**/*"; }

boost::asio::awaitable<std::expected<base::Json, tools::ToolError>> guard_grep_output(
    base::Json full, context::ToolConfig config, std::shared_ptr<environment::EnvironmentProvider> provider) {
  const std::size_t budget = config.filesystem_output_truncate_limit;
  const std::size_t threshold = std::min<std::uint64_t>(budget, config.grep_truncation_threshold);
  if (tool_output_bytes(full) <= threshold) co_return full;

  // Context lines go first: the matches themselves stay, each line cut to a readable length.
  base::Json::array_t simplified;
  if (const auto matches = full.find("matches"); matches != full.end() && matches->is_array()) {
    simplified.reserve(matches->size());
    for (const auto& match : *matches) {
      simplified.push_back(simplify_grep_match(match, config.grep_truncated_line_max));
    }
  }
  std::optional<base::Json> reminder;
  if (const auto found = full.find(kSkillDocumentReminderKey); found != full.end()) reminder = *found;
  const auto text_of = [&](std::string_view key) {
    const auto found = full.find(key);
    return found != full.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  const std::string root = text_of("root");
  const std::string pattern = text_of("pattern");
  full = base::Json();

  base::Json reduced = base::Json::object();
  reduced["root"] = root;
  reduced["pattern"] = pattern;
  reduced["matches"] = std::move(simplified);
  reduced["system"] = std::string(kGrepContextDroppedNote);
  if (reminder) reduced[std::string(kSkillDocumentReminderKey)] = *reminder;
  std::string text = dump_tool_output(reduced);
  if (text.size() <= budget) co_return reduced;

  const std::size_t reduced_bytes = text.size();
  auto saved = co_await write_scratch_output(std::move(provider), std::string(kGrepTool), "json", std::move(text));
  co_return build_grep_preview(root, pattern, reduced["matches"].get_ref<const base::Json::array_t&>(),
                               std::move(reminder), std::move(saved), reduced_bytes, budget);
}

boost::asio::awaitable<tools::ToolOutcome> grep_files(tools::ToolContext tool_context, GrepArgs args) {
  if (auto single = ensure_single_root(kGrepTool, args.root); !single) co_return grep_failure(std::move(single.error()));
  auto provider = required_environment_provider(tool_context, kGrepTool);
  if (!provider) co_return grep_failure(std::move(provider.error()));
  auto config = tool_config_from_context(tool_context, kGrepTool);
  if (!config) co_return grep_failure(std::move(config.error()));
  auto context_lines = non_negative_limit(kGrepTool, "context_lines", args.context_lines);
  if (!context_lines) co_return grep_failure(std::move(context_lines.error()));
  auto max_results = limit_or_unlimited(kGrepTool, "max_results", args.max_results);
  if (!max_results) co_return grep_failure(std::move(max_results.error()));
  auto max_per_file = limit_or_unlimited(kGrepTool, "max_matches_per_file", args.max_matches_per_file);
  if (!max_per_file) co_return grep_failure(std::move(max_per_file.error()));
  auto max_files = limit_or_unlimited(kGrepTool, "max_files", args.max_files);
  if (!max_files) co_return grep_failure(std::move(max_files.error()));

  environment::FileGrepOptions options;
  options.include = args.include;
  options.context_lines = *context_lines;
  options.max_results = *max_results;
  options.max_matches_per_file = *max_per_file;
  options.max_files = *max_files;
  options.include_hidden = args.include_hidden;
  options.include_ignored = args.include_ignored;
  auto matches = co_await (*provider)->grep(args.root, args.pattern, std::move(options));
  if (!matches) co_return grep_failure(tool_environment_error(kGrepTool, matches.error()));

  // Only the name counts here: a match proves the file exists.
  bool found_skill = false;
  base::Json listed = base::Json::array();
  for (const auto& match : *matches) {
    found_skill = found_skill || is_skill_document(match.path);
    listed.push_back(environment::to_json(match));
  }
  base::Json full = base::Json::object();
  full["root"] = args.root;
  full["pattern"] = args.pattern;
  full["matches"] = std::move(listed);
  if (found_skill) add_skill_document_reminder(full);
  auto guarded = co_await guard_grep_output(std::move(full), std::move(*config), *provider);
  if (!guarded) co_return grep_failure(std::move(guarded.error()));
  co_return tools::ToolResult(std::move(*guarded));
}

tools::ToolPtr grep_tool() {
  return static_strict_tool<GrepArgs>(std::string(kGrepTool),
                                      "Search provider-scoped text files with ripgrep regex semantics.",
                                      kEnvironmentCapabilities, grep_files);
}

}  // namespace quorvantis::bundles
