#include "quorvantis/bundles/list_glob.hpp"

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/helpers.hpp"
#include "quorvantis/bundles/output.hpp"

namespace quorvantis::bundles {

namespace {

constexpr std::string_view kLsTool = "ls";
constexpr std::string_view kGlobTool = "glob";
constexpr std::string_view kSkillDocumentName = "SKILL.md";
constexpr std::string_view kMultipleRootsMessage =
    "root must be a single directory path. For multiple directories, issue parallel tool calls with one root per "
    "call, or use a shared parent root with a narrower file pattern.";

using GuardOutcome = std::expected<base::Json, tools::ToolError>;

tools::ToolOutcome list_glob_failure(tools::ToolError error) { return std::unexpected(std::move(error)); }

// The two guards differ in the list's key, the total's key, and whether `path` is kept.
struct ListingPreviewShape {
  std::string_view items_key;
  std::string_view total_key;
  bool keeps_path;
};

std::uint64_t listing_preview_total(const base::Json& full, const ListingPreviewShape& shape,
                                    const base::Json& items) {
  if (shape.total_key == "total_entries") {
    const auto total = full.find("total_entries");
    if (total != full.end() && total->is_number_integer() && total->get<std::int64_t>() >= 0) {
      return total->get<std::uint64_t>();
    }
  }
  return items.is_array() ? items.size() : 0;
}

boost::asio::awaitable<GuardOutcome> guard_listing_output(base::Json full, std::string tool_name,
                                                          std::size_t limit_bytes,
                                                          std::shared_ptr<environment::EnvironmentProvider> provider,
                                                          ListingPreviewShape shape) {
  std::string text = dump_tool_output(full);
  if (text.size() <= limit_bytes) co_return full;
  const std::size_t full_bytes = text.size();
  auto saved = co_await write_scratch_output(provider, tool_name, "json", std::move(text));

  static const base::Json kNoItems = base::Json::array();
  const auto items_it = full.find(shape.items_key);
  const base::Json& items = items_it != full.end() && items_it->is_array() ? *items_it : kNoItems;

  base::Json preview = base::Json::object();
  preview[std::string(shape.items_key)] = base::Json::array();
  preview["truncated"] = true;
  preview[std::string(shape.total_key)] = listing_preview_total(full, shape, items);
  preview["showing"] = 0;
  if (auto fits = ensure_preview_fits(tool_name, preview, limit_bytes); !fits) co_return base::forward_error(fits);
  if (const auto reminder = full.find(kSkillDocumentReminderKey); reminder != full.end()) {
    if (auto fits = insert_required(preview, tool_name, kSkillDocumentReminderKey, *reminder, limit_bytes); !fits) {
      co_return base::forward_error(fits);
    }
  }
  if (shape.keeps_path) {
    if (const auto path = full.find("path"); path != full.end()) insert_if_fits(preview, "path", *path, limit_bytes);
  }
  if (saved) insert_if_fits(preview, "output_file_path", *saved, limit_bytes);
  insert_if_fits(preview, "note",
                 saved ? fmt::format("Output too large ({} chars). Full results saved to output_file_path.", full_bytes)
                       : fmt::format("Output too large ({} chars). Failed to save scratch file; showing truncated "
                                     "preview.",
                                     full_bytes),
                 limit_bytes);

  const auto& all = items.get_ref<const base::Json::array_t&>();
  const std::size_t kept = leading_items_that_fit(tool_output_bytes(preview), all, limit_bytes);
  if (kept > 0) {
    preview[std::string(shape.items_key)] =
        base::Json::array_t(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept));
    preview["showing"] = kept;
  }
  co_return preview;
}

}  // namespace

std::string default_root() { return "."; }

bool is_skill_document(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last == kSkillDocumentName;
}

void add_skill_document_reminder(base::Json& object) {
  object[std::string(kSkillDocumentReminderKey)] = std::string(kSkillDocumentReminder);
}

std::string listed_entry_path(std::string_view base, std::string_view entry) {
  std::string_view trimmed = base;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.remove_suffix(1);
  if (trimmed.empty() || trimmed == "." || trimmed == entry) return std::string(entry);
  if (entry.size() > trimmed.size() && entry.starts_with(trimmed) &&
      (entry[trimmed.size()] == '/' || entry[trimmed.size()] == '\\')) {
    return std::string(entry);
  }
  return fmt::format("{}/{}", trimmed, entry);
}

std::expected<void, tools::ToolError> ensure_single_root(std::string_view tool_name, std::string_view root) {
  if (root.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos) return {};
  return std::unexpected(tool_feedback(tool_name, std::string(kMultipleRootsMessage)));
}

async::Semaphore& ls_concurrency_limit() {
  // Never destroyed: a call still running at exit must not find it gone.
  static auto* const limit = new async::Semaphore(kLsConcurrencyPermits);
  return *limit;
}

boost::asio::awaitable<GuardOutcome> guard_ls_output(base::Json full, std::string tool_name, std::size_t limit_bytes,
                                                     std::shared_ptr<environment::EnvironmentProvider> provider) {
  co_return co_await guard_listing_output(std::move(full), std::move(tool_name), limit_bytes, std::move(provider),
                                          {"entries", "total_entries", true});
}

boost::asio::awaitable<GuardOutcome> guard_glob_output(base::Json full, std::string tool_name,
                                                       std::size_t limit_bytes,
                                                       std::shared_ptr<environment::EnvironmentProvider> provider) {
  co_return co_await guard_listing_output(std::move(full), std::move(tool_name), limit_bytes, std::move(provider),
                                          {"matches", "total_matches", false});
}

boost::asio::awaitable<tools::ToolOutcome> list_files(tools::ToolContext tool_context, ListArgs args) {
  auto provider = required_environment_provider(tool_context, kLsTool);
  if (!provider) co_return list_glob_failure(std::move(provider.error()));
  auto config = tool_config_from_context(tool_context, kLsTool);
  if (!config) co_return list_glob_failure(std::move(config.error()));
  std::vector<std::string> ignore = args.ignore.value_or(std::vector<std::string>{});
  auto max_entries = limit_or_unlimited(kLsTool, "max_entries", args.max_entries);
  if (!max_entries) co_return list_glob_failure(std::move(max_entries.error()));

  // Held through the stats and the scratch write as well: they load the provider too.
  const async::SemaphorePermit permit = co_await ls_concurrency_limit().acquire();
  environment::FileListOptions options{ignore, *max_entries};
  auto listed = co_await (*provider)->list_with_options(args.path, std::move(options));
  if (!listed) co_return list_glob_failure(tool_environment_error(kLsTool, listed.error()));

  bool found_skill = false;
  for (const auto& entry : listed->entries) {
    if (!is_skill_document(entry)) continue;
    auto stat = co_await (*provider)->stat(listed_entry_path(args.path, entry));
    if (stat && stat->is_file) {
      found_skill = true;
      break;
    }
  }

  base::Json result = base::Json::object();
  result["path"] = args.path;
  result["ignore"] = std::move(ignore);
  result["max_entries"] = args.max_entries;
  const std::size_t showing = listed->entries.size();
  result["entries"] = std::move(listed->entries);
  if (found_skill) add_skill_document_reminder(result);
  if (listed->truncated) {
    result["truncated"] = true;
    result["total_entries"] = listed->total_entries;
    result["showing"] = showing;
  }
  auto guarded = co_await guard_ls_output(std::move(result), std::string(kLsTool),
                                          config->filesystem_output_truncate_limit, *provider);
  if (!guarded) co_return list_glob_failure(std::move(guarded.error()));
  co_return tools::ToolResult(std::move(*guarded));
}

boost::asio::awaitable<tools::ToolOutcome> glob_files(tools::ToolContext tool_context, GlobArgs args) {
  if (auto single = ensure_single_root(kGlobTool, args.root); !single) {
    co_return list_glob_failure(std::move(single.error()));
  }
  auto provider = required_environment_provider(tool_context, kGlobTool);
  if (!provider) co_return list_glob_failure(std::move(provider.error()));
  auto config = tool_config_from_context(tool_context, kGlobTool);
  if (!config) co_return list_glob_failure(std::move(config.error()));
  auto max_results = limit_or_unlimited(kGlobTool, "max_results", args.max_results);
  if (!max_results) co_return list_glob_failure(std::move(max_results.error()));

  environment::FileGlobOptions options{*max_results, args.include_hidden, args.include_ignored};
  auto matches = co_await (*provider)->glob(args.root, args.pattern, options);
  if (!matches) co_return list_glob_failure(tool_environment_error(kGlobTool, matches.error()));

  bool found_skill = false;
  for (const auto& match : *matches) {
    if (!is_skill_document(match.path)) continue;
    auto stat = co_await (*provider)->stat(match.path);
    if (stat && stat->is_file) {
      found_skill = true;
      break;
    }
  }

  base::Json listed = base::Json::array();
  for (auto& match : *matches) listed.push_back(base::Json{{"path", std::move(match.path)}});
  base::Json result = base::Json::object();
  result["root"] = args.root;
  result["pattern"] = args.pattern;
  result["matches"] = std::move(listed);
  if (found_skill) add_skill_document_reminder(result);
  auto guarded = co_await guard_glob_output(std::move(result), std::string(kGlobTool),
                                            config->filesystem_output_truncate_limit, *provider);
  if (!guarded) co_return list_glob_failure(std::move(guarded.error()));
  co_return tools::ToolResult(std::move(*guarded));
}

tools::ToolPtr ls_tool() {
  return static_strict_tool<ListArgs>(std::string(kLsTool), "List provider-scoped file entries.",
                                      kEnvironmentCapabilities, list_files);
}

tools::ToolPtr glob_tool() {
  return static_strict_tool<GlobArgs>(std::string(kGlobTool),
                                      "Find provider-scoped paths with ripgrep-style glob semantics.",
                                      kEnvironmentCapabilities, glob_files);
}

}  // namespace quorvantis::bundles
