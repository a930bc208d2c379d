#include "quorvantis/environment/provider.hpp"

#include "quorvantis/base/expected.hpp"
#include "quorvantis/environment/path.hpp"
#include "quorvantis/environment/search.hpp"

namespace quorvantis::environment {

EnvironmentLifecycleSnapshot ready_lifecycle_snapshot(std::string provider_id) {
  EnvironmentLifecycleSnapshot snapshot;
  snapshot.provider_id = std::move(provider_id);
  snapshot.state = EnvironmentLifecycleState::ready;
  snapshot.capabilities = {.inspect = true, .prepare = true, .stop = false, .cleanup_idle = false};
  return snapshot;
}

EnvironmentTask<ShellOutput> EnvironmentProvider::run_program(ProgramCommand) {
  co_return std::unexpected(EnvironmentError::unsupported_by(id(), "direct programs"));
}

std::shared_ptr<ProcessShellProvider> EnvironmentProvider::process_shell_provider(
    std::shared_ptr<EnvironmentProvider>) {
  return nullptr;
}

ShellReviewEnvironmentContext EnvironmentProvider::shell_review_context() const { return {}; }

EnvironmentTask<EnvironmentLifecycleSnapshot> EnvironmentProvider::inspect_lifecycle() {
  co_return ready_lifecycle_snapshot(id());
}

EnvironmentTask<EnvironmentLifecycleSnapshot> EnvironmentProvider::prepare() { co_return co_await inspect_lifecycle(); }

EnvironmentTask<EnvironmentLifecycleSnapshot> EnvironmentProvider::stop() {
  co_return std::unexpected(EnvironmentError::unsupported_by(id(), "explicit stop"));
}

EnvironmentTask<EnvironmentLifecycleSnapshot> EnvironmentProvider::cleanup_idle() {
  co_return std::unexpected(EnvironmentError::unsupported_by(id(), "idle cleanup"));
}

EnvironmentTask<ShellProcessSnapshot> ProcessShellProvider::start_program(ProgramCommand) {
  co_return std::unexpected(EnvironmentError::unsupported_by(id(), "direct background programs"));
}

}  // namespace quorvantis::environment

// The search defaults: written only in terms of the provider's own operations, so a provider that
// replaces one of them (glob, say) gets its replacement used here.
namespace quorvantis::environment {

EnvironmentTask<FileListResult> EnvironmentProvider::list_with_options(std::string path, FileListOptions options) {
  auto listed = co_await list(std::move(path));
  if (!listed) co_return base::forward_error(std::move(listed));
  std::vector<std::string> entries = std::move(*listed);
  if (!options.ignore_patterns.empty()) {
    std::erase_if(entries, [&](const std::string& entry) { return list_ignore_match(options.ignore_patterns, entry); });
  }
  FileListResult result;
  result.total_entries = entries.size();
  if (options.max_entries > 0 && options.max_entries < result.total_entries) {
    entries.resize(static_cast<std::size_t>(options.max_entries));
    result.truncated = true;
  }
  result.entries = std::move(entries);
  co_return result;
}

std::vector<std::string> EnvironmentProvider::path_match_candidates(const std::string& path) const {
  return path::path_match_candidates(path);
}

EnvironmentTask<std::vector<FileGlobMatch>> EnvironmentProvider::glob(std::string path, std::string pattern,
                                                                      FileGlobOptions options) {
  auto compiled = PathGlob::compile(pattern);
  if (!compiled) co_return base::forward_error(std::move(compiled));
  std::string base = path::normalize_str_path(path);
  const bool base_is_root = base.empty() || base == ".";
  auto listed = co_await list(path);
  if (!listed) co_return base::forward_error(std::move(listed));
  std::vector<FileGlobMatch> matches;
  for (auto& entry : *listed) {
    const std::string norm = path::normalize_str_path(entry);
    std::string rel;
    std::string reported;
    if (base_is_root) {
      rel = norm;
      reported = std::move(entry);
    } else if (path::path_contains(base, norm)) {
      rel = path::strip_path_prefix(base, norm);
      reported = std::move(entry);
    } else {
      rel = norm;
      reported = path::join_logical_path(path, entry);
    }
    if (!options.include_hidden && rel == ".agents") {
      // Only the skills directory is shown; a stat that fails hides the entry.
      auto stat_result = co_await stat(reported);
      if (!stat_result || !stat_result->is_dir) continue;
    }
    if (!path::include_path(rel, options.include_hidden) || !compiled->is_match(rel)) continue;
    matches.push_back(FileGlobMatch{.path = std::move(reported)});
    if (options.max_results > 0 && matches.size() >= options.max_results) break;
  }
  co_return matches;
}

EnvironmentTask<std::vector<FileGrepMatch>> EnvironmentProvider::grep(std::string path, std::string pattern,
                                                                      FileGrepOptions options) {
  auto regex = search::compile_line_regex(pattern);
  if (!regex) co_return base::forward_error(std::move(regex));
  std::string include = options.include.value_or("**/*");
  auto files = co_await glob(std::move(path), std::move(include),
                             FileGlobOptions{.max_results = 0,
                                             .include_hidden = options.include_hidden,
                                             .include_ignored = options.include_ignored});
  if (!files) co_return base::forward_error(std::move(files));
  std::vector<FileGrepMatch> hits;
  std::uint64_t files_read = 0;
  for (const auto& file : *files) {
    if (options.max_files > 0 && files_read >= options.max_files) break;
    auto text = co_await read_text(file.path);
    if (!text) continue;  // Not text, unreadable or gone: passed over.
    ++files_read;
    auto searched = search::search_text(file.path, *text, *regex, options.context_lines,
                                        options.max_matches_per_file, options.max_results, hits);
    if (!searched) co_return base::forward_error(std::move(searched));
    if (options.max_results > 0 && hits.size() >= options.max_results) break;
  }
  co_return hits;
}

}  // namespace quorvantis::environment
