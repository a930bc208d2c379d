// The in-memory provider's listings, glob, canned commands and context block. Every answer follows
// from the collections; each collection is locked for one step at a time.
#include <algorithm>
#include <queue>

#include "quorvantis/base/saturating.hpp"
#include "quorvantis/environment/context_xml.hpp"
#include "quorvantis/environment/file_tree.hpp"
#include "quorvantis/environment/path.hpp"
#include "quorvantis/environment/virtual_provider.hpp"

namespace quorvantis::environment {

namespace {

// The key of an ordered collection's element (a map's pair or a set's text).
template <class Element>
const std::string& key_text(const Element& element) {
  if constexpr (requires { element.first; }) {
    return element.first;
  } else {
    return element;
  }
}

// Calls `take` with every key below `prefix` of the text files, the byte files and the
// directories, in that order and each in ascending order, locking one collection at a time.
template <class Take>
EnvironmentResult<void> each_listed_key(const VirtualEnvironmentProvider& p, const std::string& prefix, Take take) {
  const auto visit = [&](auto& cell) -> EnvironmentResult<void> {
    auto guard = lock_or_poisoned(*cell);
    if (!guard) return fail(std::move(guard.error()));
    const auto& keys = **guard;
    for (auto it = keys.lower_bound(prefix); it != keys.end() && key_text(*it).starts_with(prefix); ++it) {
      take(key_text(*it));
    }
    return {};
  };
  if (auto ok = visit(p.text_files); !ok) return ok;
  if (auto ok = visit(p.byte_files); !ok) return ok;
  return visit(p.directories);
}

// Entries of a listing begin with this text: "" for the whole tree, else the path and one "/".
std::string listing_prefix(std::string_view normalized) {
  if (normalized.empty() || normalized == ".") return {};
  while (normalized.ends_with('/')) normalized.remove_suffix(1);
  return std::string(normalized) + "/";
}

}  // namespace

EnvironmentResult<std::vector<std::string>> VirtualEnvironmentProvider::list_now(std::string_view requested) const {
  auto normalized = path::normalize_requested_path(requested);
  if (!normalized) return fail(std::move(normalized.error()));
  if (auto ok = check(*normalized, AccessMode::read); !ok) return fail(std::move(ok.error()));
  const std::string prefix = listing_prefix(*normalized);
  std::vector<std::string> out;
  auto listed = each_listed_key(*this, prefix, [&](const std::string& key) { out.push_back(key); });
  if (!listed) return fail(std::move(listed.error()));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

EnvironmentResult<FileListResult> VirtualEnvironmentProvider::list_with_options_now(
    std::string_view requested, const FileListOptions& options) const {
  const auto counts = [&](const std::string& key) { return !list_ignore_match(options.ignore_patterns, key); };
  if (options.max_entries == 0) {
    auto listed = list_now(requested);
    if (!listed) return fail(std::move(listed.error()));
    std::erase_if(*listed, [&](const std::string& key) { return !counts(key); });
    FileListResult result;
    result.total_entries = listed->size();
    result.entries = std::move(*listed);
    return result;
  }
  auto normalized = path::normalize_requested_path(requested);
  if (!normalized) return fail(std::move(normalized.error()));
  if (auto ok = check(*normalized, AccessMode::read); !ok) return fail(std::move(ok.error()));
  const std::string prefix = listing_prefix(*normalized);
  // The smallest `max_entries` entries, largest on top; the collections are counted one after
  // another, so a key that is both a file and a directory counts twice.
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(options.max_entries, SIZE_MAX));
  std::priority_queue<std::string> selection;
  std::uint64_t total = 0;
  auto take = [&](const std::string& key) {
    if (!counts(key)) return;
    total = base::saturating_add(total, std::uint64_t{1});
    if (selection.size() < limit) {
      selection.push(key);
    } else if (key < selection.top()) {
      selection.pop();
      selection.push(key);
    }
  };
  if (auto counted = each_listed_key(*this, prefix, take); !counted) return fail(std::move(counted.error()));
  FileListResult result;
  result.entries.resize(selection.size());
  for (auto it = result.entries.rbegin(); it != result.entries.rend(); ++it) {
    *it = selection.top();
    selection.pop();
  }
  result.total_entries = total;
  result.truncated = total > result.entries.size();
  return result;
}

EnvironmentResult<std::vector<FileGlobMatch>> VirtualEnvironmentProvider::glob_now(
    std::string_view requested, std::string_view pattern, const FileGlobOptions& options) const {
  if (auto ok = path::refuse_nul_byte(requested); !ok) return fail(std::move(ok.error()));
  if (auto ok = check(requested, AccessMode::read); !ok) return fail(std::move(ok.error()));
  // Keys are stored normalised, so the base is too: ./src reaches src/… as everywhere else.
  std::string base = path::normalize_str_path(requested);
  while (base.ends_with('/')) base.pop_back();
  if (base == ".") base.clear();
  auto compiled = PathGlob::compile(pattern);
  if (!compiled) return fail(std::move(compiled.error()));
  const std::string prefix = base.empty() ? std::string() : base + "/";

  auto files = all_file_keys();
  if (!files) return fail(std::move(files.error()));
  auto dirs = all_dir_keys();
  if (!dirs) return fail(std::move(dirs.error()));
  // Only keys below the base can be, or lead to, candidates.
  const auto below = [&](const std::vector<std::string>& sorted) {
    const auto first = std::lower_bound(sorted.begin(), sorted.end(), prefix);
    auto last = first;
    while (last != sorted.end() && last->starts_with(prefix)) ++last;
    return std::make_pair(first, last);
  };
  const auto file_range = below(*files);
  const auto dir_range = below(*dirs);

  // Candidates: the file keys, their ancestors below the base, the explicit directories. Keys are
  // sorted, so an ancestor shared with the previous key was already taken.
  std::vector<std::string_view> candidates;
  std::string_view previous;
  for (auto it = file_range.first; it != file_range.second; ++it) {
    const std::string_view key = *it;
    candidates.push_back(key);
    for (auto slash = key.find('/', prefix.size()); slash != std::string_view::npos; slash = key.find('/', slash + 1)) {
      if (slash == 0) continue;
      const std::string_view ancestor = key.substr(0, slash);
      if (previous.size() > slash && previous.starts_with(ancestor) && previous[slash] == '/') continue;
      candidates.push_back(ancestor);
    }
    previous = key;
  }
  for (auto it = dir_range.first; it != dir_range.second; ++it) candidates.push_back(*it);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  // Whether X is a directory: an explicit one, or the ancestor of some file key.
  const auto is_directory = [&](std::string_view x) {
    if (std::binary_search(dirs->begin(), dirs->end(), x)) return true;
    const std::string child_prefix = std::string(x) + "/";
    const auto it = std::lower_bound(files->begin(), files->end(), child_prefix);
    return it != files->end() && it->starts_with(child_prefix);
  };

  std::vector<FileGlobMatch> matches;
  for (const std::string_view x : candidates) {
    if (x.size() <= prefix.size() && !prefix.empty()) continue;
    const std::string_view rel = x.substr(prefix.size());
    if (!path::include_path(rel, options.include_hidden)) continue;
    // A top-level ".agents" is shown as the skills directory only.
    if (!options.include_hidden && rel == ".agents" && !is_directory(x)) continue;
    if (!compiled->is_match(rel)) continue;
    matches.push_back(FileGlobMatch{.path = std::string(x)});
    if (options.max_results > 0 && matches.size() >= options.max_results) break;
  }
  return matches;
}

EnvironmentResult<ShellOutput> VirtualEnvironmentProvider::run_shell_now(const ShellCommand& command) const {
  if (auto gate = policy_.shell.gate_shell(command.command); !gate) return fail(std::move(gate.error()));
  if (auto ok = path::refuse_nul_byte(command.cwd.value_or("")); !ok) return fail(std::move(ok.error()));
  auto outputs = lock_or_poisoned(*shell_outputs);
  if (!outputs) return fail(std::move(outputs.error()));
  const auto it = (*outputs)->find(command.command);
  if (it == (*outputs)->end()) return fail(EnvironmentError::not_found(command.command));
  return it->second;
}

EnvironmentResult<ShellOutput> VirtualEnvironmentProvider::run_program_now(const ProgramCommand& command) const {
  std::string display = command.display_command();
  if (auto gate = policy_.shell.gate_program(command); !gate) return fail(std::move(gate.error()));
  if (auto ok = path::refuse_nul_byte(command.cwd.value_or("")); !ok) return fail(std::move(ok.error()));
  auto outputs = lock_or_poisoned(*shell_outputs);
  if (!outputs) return fail(std::move(outputs.error()));
  const auto it = (*outputs)->find(display);
  if (it == (*outputs)->end()) return fail(EnvironmentError::not_found(std::move(display)));
  return it->second;
}

EnvironmentResult<std::string> VirtualEnvironmentProvider::render_environment_context_now() const {
  // A copy taken under the locks, so the rendering holds none. Byte files are listed as empty texts
  // (a ".gitignore" stored as bytes counts as empty).
  std::map<std::string, std::string> files;
  {
    auto texts = lock_or_poisoned(*text_files);
    if (!texts) return fail(std::move(texts.error()));
    files = **texts;
  }
  {
    auto bytes = lock_or_poisoned(*byte_files);
    if (!bytes) return fail(std::move(bytes.error()));
    for (const auto& entry : **bytes) files.try_emplace(entry.first);
  }
  auto listing = file_tree::render_virtual_file_tree_listing(files, ".", file_tree::kDepthLimit);
  if (!listing) return fail(std::move(listing.error()));
  std::vector<FileTreeBlock> trees;
  trees.push_back({.path = ".", .listing = std::move(*listing)});
  return context_xml::render_environment_context_xml(id_, ".", std::nullopt, trees, policy_.shell.allow_shell,
                                                     std::nullopt);
}

ShellReviewEnvironmentContext VirtualEnvironmentProvider::shell_review_context() const {
  return ShellReviewEnvironmentContext{
      .allowed_paths = {"."}, .default_cwd = ".", .shell_platform = "virtual", .shell_executable = std::nullopt};
}

// The asynchronous operations complete at once.
EnvironmentTask<std::vector<std::string>> VirtualEnvironmentProvider::list(std::string p) { co_return list_now(p); }
EnvironmentTask<FileListResult> VirtualEnvironmentProvider::list_with_options(std::string p, FileListOptions options) {
  co_return list_with_options_now(p, options);
}
EnvironmentTask<std::vector<FileGlobMatch>> VirtualEnvironmentProvider::glob(std::string p, std::string pattern,
                                                                             FileGlobOptions options) {
  co_return glob_now(p, pattern, options);
}
EnvironmentTask<ShellOutput> VirtualEnvironmentProvider::run_shell(ShellCommand command) {
  co_return run_shell_now(command);
}
EnvironmentTask<ShellOutput> VirtualEnvironmentProvider::run_program(ProgramCommand command) {
  co_return run_program_now(command);
}
EnvironmentTask<std::optional<std::string>> VirtualEnvironmentProvider::render_environment_context() {
  auto text = render_environment_context_now();
  if (!text) co_return fail(std::move(text.error()));
  co_return std::optional<std::string>(std::move(*text));
}

}  // namespace quorvantis::environment
