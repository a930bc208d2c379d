#pragma once
// How every provider reads a path text: separators ("\" and "/" alike), logical paths relative to
// the environment root, hidden entries, the scratch area, provider-visible absolute paths, globs
// and user patterns. Only normalize_local_config_path touches the file system.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/regex.hpp"
#include "quorvantis/environment/error.hpp"
#include "quorvantis/environment/glob.hpp"
#include "quorvantis/environment/types.hpp"

namespace quorvantis::environment {

// The logical scratch directory of providers that keep scratch files inside their tree.
inline constexpr std::string_view kLogicalScratchDir = ".quorvantis/scratch";

// True when some pattern occurs in the path as a plain, case-sensitive substring; the empty pattern
// occurs in every path.
bool list_ignore_match(const std::vector<std::string>& patterns, std::string_view path);

namespace path {

// A NUL byte ends a text where the system reads it as a path, so a request holding one would act on
// a shorter path: every path, glob, working directory and scratch name a provider is asked about is
// refused with InvalidRequest naming it quoted. The rules below that read requests apply it first.
EnvironmentResult<void> refuse_nul_byte(std::string_view request);

// "\" folded to "/", one leading "./" removed, every leading "/" removed; nothing else changes.
std::string normalize_str_path(std::string_view p);
// The normalised form of a relative request; a NUL byte, a root or a ".." component is
// InvalidRequest naming the request as given.
EnvironmentResult<std::string> normalize_requested_path(std::string_view p);
bool is_scratch_path(std::string_view p);
EnvironmentResult<std::string> normalize_scratch_filename(std::string_view name);
EnvironmentResult<std::string> normalize_scratch_namespace(std::string_view ns);
// The text before the last "/", or none.
std::optional<std::string> parent_path(std::string_view p);
// Nearest ancestor first, the path itself excluded.
std::vector<std::string> logical_ancestors(std::string_view p);
std::string join_logical_path(std::string_view base, std::string_view rel);
bool path_contains(std::string_view base, std::string_view p);
std::string strip_path_prefix(std::string_view prefix, std::string_view p);
std::string replace_logical_prefix(std::string_view p, std::string_view old_prefix, std::string_view new_prefix);
// False when a segment other than a leading ".agents" is hidden (two characters or more, starting
// with "."), unless hidden entries are included.
bool include_path(std::string_view p, bool include_hidden);

// Host paths.
std::string display_local_path(const std::filesystem::path& h);
EnvironmentResult<std::filesystem::path> absolute_request_path(std::string_view p);
// Absolute and canonical where it exists; a missing tail is kept below its nearest resolvable
// ancestor. Never fails.
std::filesystem::path normalize_local_config_path(const std::filesystem::path& h);
void push_unique_path(std::vector<std::filesystem::path>& list, const std::filesystem::path& h);

// Provider-visible paths and match candidates.
bool is_provider_visible_absolute_path(std::string_view p);
bool provider_visible_path_contains_for_platform(std::string_view root, std::string_view p, bool windows);
bool provider_visible_path_allowed_by_context(const ShellReviewEnvironmentContext& ctx, std::string_view p);
void push_unique_candidate(std::vector<std::string>& list, std::string_view t);
std::vector<std::string> path_match_candidates(std::string_view p);
void push_shell_review_context_path_candidates(std::vector<std::string>& list,
                                               const ShellReviewEnvironmentContext& ctx, std::string_view p);

// Patterns.
EnvironmentResult<CompiledGlob> compile_glob(std::string_view text);
// A user pattern: "re:" and a regular expression searched in the path as given, else a PathGlob
// (PathPattern compiles it once for many paths).
EnvironmentResult<bool> matches_path_pattern(std::string_view p, std::string_view pattern);

}  // namespace path

// A compiled path pattern: anchored by a leading "/", a single segment otherwise matching the
// last segment of a path ("*.rs" matches src/main.rs).
class PathGlob {
 public:
  static EnvironmentResult<PathGlob> compile(std::string_view pattern);
  bool is_match(std::string_view p) const;

  const std::string& pattern() const { return pattern_; }
  bool anchored() const { return anchored_; }

 private:
  PathGlob() = default;
  std::shared_ptr<const CompiledGlob> matcher_;
  std::shared_ptr<const CompiledGlob> tail_matcher_;
  std::string pattern_;
  bool anchored_ = false;
  bool has_slash_ = false;
  bool matches_all_ = false;
};

// A user pattern compiled once: white space around it trimmed, then "re:" and a regular expression
// searched in the path as given, else a PathGlob.
class PathPattern {
 public:
  static EnvironmentResult<PathPattern> compile(std::string_view pattern);
  EnvironmentResult<bool> matches(std::string_view p) const;

 private:
  PathPattern() = default;
  std::optional<base::Regex> regex_;
  std::optional<PathGlob> glob_;
};

}  // namespace quorvantis::environment
