#include "quorvantis/environment/path.hpp"

#include <climits>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "quorvantis/base/debug_quote.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/regex.hpp"
#include "quorvantis/base/utf8.hpp"

namespace quorvantis::environment {

namespace {

std::string fold(std::string_view p) {
  std::string out(p);
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Trailing "/" removed, never below one character.
std::string_view strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// realpath(3): the canonical form of an existing path.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& h) {
  char buffer[PATH_MAX];
  if (::realpath(h.c_str(), buffer) == nullptr) return std::nullopt;
  return std::filesystem::path(buffer);
}

}  // namespace

bool list_ignore_match(const std::vector<std::string>& patterns, std::string_view path) {
  for (const auto& pattern : patterns) {
    if (path.find(pattern) != std::string_view::npos) return true;
  }
  return false;
}

namespace path {

EnvironmentResult<void> refuse_nul_byte(std::string_view request) {
  if (request.find('\0') == std::string_view::npos) return {};
  return std::unexpected(
      EnvironmentError::invalid_request(fmt::format("{} contains a NUL byte", base::debug_quote(request))));
}

std::string normalize_str_path(std::string_view p) {
  std::string folded = fold(p);
  std::string_view view = folded;
  if (view.size() >= 2 && view.starts_with("./")) view.remove_prefix(2);
  while (view.starts_with('/')) view.remove_prefix(1);
  return std::string(view);
}

EnvironmentResult<std::string> normalize_requested_path(std::string_view p) {
  if (auto ok = refuse_nul_byte(p); !ok) return base::forward_error(std::move(ok));
  const std::string folded = fold(p);
  std::string_view view = folded;
  if (view.starts_with('/')) return std::unexpected(EnvironmentError::invalid_request(std::string(p)));
  while (!view.empty()) {
    const auto slash = view.find('/');
    const auto component = view.substr(0, slash);
    if (component == "..") return std::unexpected(EnvironmentError::invalid_request(std::string(p)));
    if (slash == std::string_view::npos) break;
    view.remove_prefix(slash + 1);
  }
  return normalize_str_path(p);
}

bool is_scratch_path(std::string_view p) {
  const std::string n = normalize_str_path(p);
  return n == kLogicalScratchDir || (n.starts_with(kLogicalScratchDir) && n[kLogicalScratchDir.size()] == '/');
}

EnvironmentResult<std::string> normalize_scratch_filename(std::string_view name) {
  auto n = normalize_requested_path(name);
  if (!n) return n;
  if (n->empty()) return std::unexpected(EnvironmentError::invalid_request("scratch filename must be non-empty"));
  if (is_scratch_path(*n)) {
    return std::unexpected(
        EnvironmentError::invalid_request("scratch filename must be relative to the provider scratch directory"));
  }
  return n;
}

EnvironmentResult<std::string> normalize_scratch_namespace(std::string_view ns) {
  auto n = normalize_scratch_filename(ns);
  if (!n) return n;
  if (n->find('/') != std::string::npos) {
    return std::unexpected(EnvironmentError::invalid_request("scratch namespace must be a single path segment"));
  }
  return n;
}

std::optional<std::string> parent_path(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(p.substr(0, slash));
}

std::vector<std::string> logical_ancestors(std::string_view p) {
  const std::string n = normalize_str_path(p);
  std::vector<std::string> out;
  std::string_view rest = n;
  while (true) {
    const auto slash = rest.rfind('/');
    if (slash == std::string_view::npos || slash == 0) break;
    rest = rest.substr(0, slash);
    out.emplace_back(rest);
  }
  return out;
}

std::string join_logical_path(std::string_view base, std::string_view rel) {
  if (base.empty() || base == ".") return std::string(rel);
  std::string_view trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string out(trimmed);
  out += '/';
  out += rel;
  return out;
}

bool path_contains(std::string_view base, std::string_view p) {
  if (base.empty() || p == base) return true;
  return p.size() > base.size() && p.starts_with(base) && p[base.size()] == '/';
}

std::string strip_path_prefix(std::string_view prefix, std::string_view p) {
  if (!prefix.empty() && prefix.size() < p.size() && p.starts_with(prefix) && p[prefix.size()] == '/') {
    return std::string(p.substr(prefix.size() + 1));
  }
  return std::string(p);
}

std::string replace_logical_prefix(std::string_view p, std::string_view old_prefix, std::string_view new_prefix) {
  if (p == old_prefix) return std::string(new_prefix);
  if (p.size() > old_prefix.size() && p.starts_with(old_prefix) && p[old_prefix.size()] == '/') {
    return join_logical_path(new_prefix, p.substr(old_prefix.size() + 1));
  }
  return std::string(p);
}

bool include_path(std::string_view p, bool include_hidden) {
  if (include_hidden) return true;
  const std::string n = normalize_str_path(p);
  std::string_view rest = n;
  bool first = true;
  while (true) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    const bool exempt = first && segment == ".agents";
    if (!exempt && segment.size() >= 2 && segment.front() == '.') return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    first = false;
  }
  return true;
}

std::string display_local_path(const std::filesystem::path& h) {
  std::string out = base::utf8_lossy(h.native());
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

EnvironmentResult<std::filesystem::path> absolute_request_path(std::string_view p) {
  if (auto ok = refuse_nul_byte(p); !ok) return base::forward_error(std::move(ok));
  std::filesystem::path h{std::string(p)};
  if (!h.is_absolute()) return std::unexpected(EnvironmentError::invalid_request(std::string(p)));
  for (const auto& component : h) {
    if (component == "." || component == "..") {
      return std::unexpected(EnvironmentError::invalid_request(std::string(p)));
    }
  }
  return h;
}

std::filesystem::path normalize_local_config_path(const std::filesystem::path& h) {
  std::filesystem::path joined = h;
  if (h.is_relative()) {
    std::error_code error;
    const auto cwd = std::filesystem::current_path(error);
    if (!error) joined = cwd / h;
  }
  if (auto resolved = resolve(joined)) return *resolved;
  // Walk up to the nearest ancestor that resolves and put the missing names back below it.
  std::vector<std::filesystem::path> names;
  std::filesystem::path current = joined;
  while (true) {
    const auto name = current.filename();
    const auto parent = current.parent_path();
    if (name.empty() || name == ".." || parent.empty()) break;
    names.push_back(name);
    if (auto resolved = resolve(parent)) {
      std::filesystem::path out = *resolved;
      for (auto it = names.rbegin(); it != names.rend(); ++it) out /= *it;
      return out;
    }
    if (parent == current) break;
    current = parent;
  }
  return joined;
}

void push_unique_path(std::vector<std::filesystem::path>& list, const std::filesystem::path& h) {
  for (const auto& existing : list) {
    if (existing.compare(h) == 0) return;
  }
  list.push_back(h);
}

bool is_provider_visible_absolute_path(std::string_view p) {
  if (p.starts_with('/')) return true;  // Absolute as a host path.
  if (p.empty()) return false;
  const std::string folded = fold(p);
  if (folded.starts_with('/')) return true;
  return folded.size() >= 3 && folded[1] == ':' && folded[2] == '/' && is_ascii_letter(folded[0]);
}

bool provider_visible_path_contains_for_platform(std::string_view root, std::string_view p, bool windows) {
  if (!is_provider_visible_absolute_path(root)) return false;
  std::string r(strip_trailing_slashes(fold(root)));
  std::string q(strip_trailing_slashes(fold(p)));
  if (windows) {
    r = ascii_lower(r);
    q = ascii_lower(q);
  }
  if (r == "/") return !q.empty() && q.starts_with('/');
  return q == r || (q.size() > r.size() && q.starts_with(r) && q[r.size()] == '/');
}

bool provider_visible_path_allowed_by_context(const ShellReviewEnvironmentContext& ctx, std::string_view p) {
  if (!is_provider_visible_absolute_path(p)) return false;
  const bool windows = ctx.shell_platform && ascii_lower(*ctx.shell_platform) == "windows";
  if (ctx.default_cwd && provider_visible_path_contains_for_platform(*ctx.default_cwd, p, windows)) return true;
  for (const auto& allowed : ctx.allowed_paths) {
    if (provider_visible_path_contains_for_platform(allowed, p, windows)) return true;
  }
  return false;
}

void push_unique_candidate(std::vector<std::string>& list, std::string_view t) {
  if (t.empty()) return;
  for (const auto& existing : list) {
    if (existing == t) return;
  }
  list.emplace_back(t);
}

std::vector<std::string> path_match_candidates(std::string_view p) {
  std::vector<std::string> out;
  push_unique_candidate(out, fold(p));
  push_unique_candidate(out, normalize_str_path(p));
  return out;
}

void push_shell_review_context_path_candidates(std::vector<std::string>& list,
                                               const ShellReviewEnvironmentContext& ctx, std::string_view p) {
  const std::string folded = fold(p);
  if (is_provider_visible_absolute_path(folded)) {
    push_unique_candidate(list, strip_trailing_slashes(folded));
    return;
  }
  if (!ctx.default_cwd || !is_provider_visible_absolute_path(*ctx.default_cwd)) return;
  const std::string n = normalize_str_path(p);
  const std::string cwd_folded = fold(*ctx.default_cwd);
  const std::string_view c = strip_trailing_slashes(cwd_folded);
  if (n.empty() || n == ".") {
    push_unique_candidate(list, c);
  } else if (c == "/") {
    push_unique_candidate(list, "/" + n);
  } else {
    std::string joined(c);
    joined += '/';
    joined += n;
    push_unique_candidate(list, joined);
  }
}

EnvironmentResult<CompiledGlob> compile_glob(std::string_view text) {
  if (auto ok = refuse_nul_byte(text); !ok) return base::forward_error(std::move(ok));
  return compile_glob_text(text);
}

EnvironmentResult<bool> matches_path_pattern(std::string_view p, std::string_view pattern) {
  auto compiled = PathPattern::compile(pattern);
  if (!compiled) return base::forward_error(std::move(compiled));
  return compiled->matches(p);
}

}  // namespace path

EnvironmentResult<PathGlob> PathGlob::compile(std::string_view pattern) {
  std::string text = fold(pattern);
  if (text.empty()) text = "**/*";
  PathGlob glob;
  if (text.starts_with("./")) text.erase(0, 2);
  if (text.starts_with('/')) {
    glob.anchored_ = true;
    const auto first = text.find_first_not_of('/');
    text.erase(0, first == std::string::npos ? text.size() : first);
    if (text.empty()) text = "*";
  }
  auto matcher = path::compile_glob(text);
  if (!matcher) return base::forward_error(std::move(matcher));
  glob.matcher_ = std::make_shared<const CompiledGlob>(std::move(*matcher));
  if (text.size() > 2 && text.starts_with("**/")) {
    auto tail = path::compile_glob(std::string_view(text).substr(3));
    if (!tail) return base::forward_error(std::move(tail));
    glob.tail_matcher_ = std::make_shared<const CompiledGlob>(std::move(*tail));
  }
  glob.has_slash_ = text.find('/') != std::string::npos;
  glob.matches_all_ = text == "**" || text == "**/*";
  glob.pattern_ = std::move(text);
  return glob;
}

bool PathGlob::is_match(std::string_view p) const {
  std::string folded;
  std::string_view n = p;
  // normalize_str_path without a copy when there is nothing to fold.
  if (n.find('\\') != std::string_view::npos) {
    folded = path::normalize_str_path(p);
    n = folded;
  } else {
    if (n.size() >= 2 && n.starts_with("./")) n.remove_prefix(2);
    while (n.starts_with('/')) n.remove_prefix(1);
  }
  if (anchored_ && !has_slash_ && n.find('/') != std::string_view::npos) return false;
  if (matches_all_) return true;
  if (matcher_->is_match(n)) return true;
  if (tail_matcher_) {
    if (anchored_) return tail_matcher_->is_match(n);
    if (tail_matcher_->is_match(n)) return true;
  } else if (anchored_) {
    return false;
  }
  if (has_slash_) return false;
  const auto slash = n.rfind('/');
  return matcher_->is_match(slash == std::string_view::npos ? n : n.substr(slash + 1));
}

EnvironmentResult<PathPattern> PathPattern::compile(std::string_view pattern) {
  const std::string_view trimmed = base::trim_white_space(pattern);
  PathPattern compiled;
  if (trimmed.starts_with("re:")) {
    auto regex = base::Regex::compile(trimmed.substr(3));
    if (!regex) return std::unexpected(EnvironmentError::invalid_request(std::move(regex.error())));
    compiled.regex_ = std::move(*regex);
    return compiled;
  }
  auto glob = PathGlob::compile(trimmed);
  if (!glob) return base::forward_error(std::move(glob));
  compiled.glob_ = std::move(*glob);
  return compiled;
}

EnvironmentResult<bool> PathPattern::matches(std::string_view p) const {
  if (glob_) return glob_->is_match(p);
  auto found = regex_->search(p);
  if (!found) return std::unexpected(EnvironmentError::invalid_request(std::move(found.error())));
  return *found;
}

}  // namespace quorvantis::environment
