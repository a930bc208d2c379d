// How a requested path becomes a host path: the local provider's security boundary. The resolvers
// read the file system (link status, canonical forms) but never change it.
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/path.hpp"

namespace quorvantis::environment {

namespace fs = std::filesystem;

namespace {

// The components of a host path as the resolvers count them: the root directory, then names and
// ".." ("." and empty parts dropped, so a trailing "/" does not make an empty last name).
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  const std::string& text = p.native();
  if (text.starts_with('/')) out.emplace_back("/");
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t slash = text.find('/', pos);
    const std::size_t end = slash == std::string::npos ? text.size() : slash;
    const std::string_view part(text.data() + pos, end - pos);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return out;
}

fs::path from_components(const std::vector<std::string>& parts, std::size_t count) {
  fs::path out;
  for (std::size_t i = 0; i < count; ++i) out /= parts[i];
  return out;
}

bool within(const fs::path& p, const fs::path& root) {
  const auto a = components(p);
  const auto b = components(root);
  return b.size() <= a.size() && std::equal(b.begin(), b.end(), a.begin());
}

std::unexpected<EnvironmentError> denied(std::string_view text) {
  return std::unexpected(EnvironmentError::access_denied(std::string(text)));
}

}  // namespace

bool LocalEnvironmentProvider::is_under_allowed_roots(const std::vector<fs::path>& roots, const fs::path& p) {
  for (const auto& root : roots) {
    if (within(p, root)) return true;
  }
  return false;
}

bool LocalEnvironmentProvider::is_exact_allowed_root(const fs::path& p) const {
  const auto target = components(p);
  for (const auto& root : effective_allowed_paths) {
    if (components(root) == target) return true;
  }
  return false;
}

bool LocalEnvironmentProvider::path_targets_managed_scratch(const fs::path& p) const {
  return within(p, scratch_dir_path());
}

EnvironmentResult<LocalEnvironmentProvider::ResolvedRequest> LocalEnvironmentProvider::
    resolve_request_path_with_logical_path(std::string_view requested) const {
  if (std::string_view(requested).starts_with('/')) {
    auto physical = path::absolute_request_path(requested);
    if (!physical) return base::forward_error(std::move(physical));
    const fs::path n = path::normalize_local_config_path(*physical);
    if (!is_under_allowed_roots(effective_allowed_paths, n)) return denied(requested);
    auto logical = logical_provider_path(n);
    if (!logical) return base::forward_error(std::move(logical));
    return ResolvedRequest{std::move(*logical), std::move(*physical)};
  }
  auto logical = path::normalize_requested_path(requested);
  if (!logical) return base::forward_error(std::move(logical));
  if (*logical == ".") logical->clear();
  fs::path physical = logical->empty() ? root : root / *logical;
  return ResolvedRequest{std::move(*logical), std::move(physical)};
}

EnvironmentResult<std::string> LocalEnvironmentProvider::logical_provider_path(const fs::path& p) const {
  const fs::path n = path::normalize_local_config_path(p);
  if (within(n, root)) {
    const auto names = components(n);
    const std::size_t skip = components(root).size();
    std::string rel;
    for (std::size_t i = skip; i < names.size(); ++i) {
      if (!rel.empty()) rel += '/';
      rel += names[i];
    }
    return path::normalize_str_path(path::display_local_path(rel));
  }
  if (is_under_allowed_roots(effective_allowed_paths, n)) return path::display_local_path(n);
  return denied(path::display_local_path(n));
}

std::string LocalEnvironmentProvider::logical_root_for_allowed_path(const fs::path& p) const {
  if (auto logical = logical_provider_path(p)) return std::move(*logical);
  return path::display_local_path(path::normalize_local_config_path(p));
}

EnvironmentResult<LocalEnvironmentProvider::ResolvedRequest> LocalEnvironmentProvider::
    resolve_authorized_request_path(std::string_view requested, AccessMode mode) const {
  auto resolved = resolve_request_path_with_logical_path(requested);
  if (!resolved) return resolved;
  if (path_targets_managed_scratch(resolved->physical) || policy.file.permits(resolved->logical, mode)) {
    return resolved;
  }
  return denied(requested);
}

EnvironmentResult<void> LocalEnvironmentProvider::reject_existing_symlink_components(
    const std::vector<fs::path>& roots, const fs::path& p, std::string_view requested, bool allow_above_roots) const {
  const auto parts = components(p);
  fs::path prefix;
  for (const auto& part : parts) {
    prefix /= part;
    struct stat status {};
    if (::lstat(prefix.c_str(), &status) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(local_io::map_io_error(prefix, errno));
    }
    if (!S_ISLNK(status.st_mode)) continue;
    const fs::path target = path::normalize_local_config_path(prefix);
    bool tolerated = false;
    if (allow_above_roots) {
      const auto target_parts = components(target);
      for (const auto& r : roots) {
        const auto root_parts = components(r);
        if (root_parts != target_parts && within(r, target)) {
          tolerated = true;
          break;
        }
      }
    }
    if (!tolerated) return denied(requested);
  }
  return {};
}

EnvironmentResult<fs::path> LocalEnvironmentProvider::resolve_physical_path(const std::vector<fs::path>& roots,
                                                                           const fs::path& p, bool refuse_links,
                                                                           std::string_view requested,
                                                                           bool allow_above_roots) const {
  if (refuse_links) {
    if (auto ok = reject_existing_symlink_components(roots, p, requested, allow_above_roots); !ok) {
      return base::forward_error(std::move(ok));
    }
  }
  fs::path r = path::normalize_local_config_path(p);
  if (!is_under_allowed_roots(roots, r)) return denied(requested);
  return r;
}

EnvironmentResult<void> LocalEnvironmentProvider::check_resolved_policy(const fs::path& resolved,
                                                                       std::string_view requested,
                                                                       AccessMode mode) const {
  // The policy also governs where links lead: a link under an allowed path must not reach a path
  // the policy withholds.
  if (within(resolved, canonical_scratch_path()) ||
      path_targets_managed_scratch(resolved)) {
    return {};
  }
  auto logical = logical_provider_path(resolved);
  if (!logical || !policy.file.permits(*logical, mode)) return denied(requested);
  return {};
}

EnvironmentResult<fs::path> LocalEnvironmentProvider::resolve_provider_path(std::string_view requested,
                                                                           AccessMode mode) const {
  auto authorized = resolve_authorized_request_path(requested, mode);
  if (!authorized) return base::forward_error(std::move(authorized));
  const bool scratch = path_targets_managed_scratch(authorized->physical);
  auto resolved = resolve_physical_path(effective_allowed_paths, authorized->physical, mode == AccessMode::write,
                                        requested, !scratch);
  if (!resolved) return resolved;
  if (auto ok = check_resolved_policy(*resolved, requested, mode); !ok) return base::forward_error(std::move(ok));
  return resolved;
}

EnvironmentResult<fs::path> LocalEnvironmentProvider::resolve_provider_entry_path(std::string_view requested) const {
  auto authorized = resolve_authorized_request_path(requested, AccessMode::write);
  if (!authorized) return base::forward_error(std::move(authorized));
  const auto parts = components(authorized->physical);
  if (parts.size() < 2) {
    return std::unexpected(EnvironmentError::invalid_request(fmt::format("path has no parent: {}", requested)));
  }
  if (parts.back() == "..") {
    return std::unexpected(EnvironmentError::invalid_request(fmt::format("path has no file name: {}", requested)));
  }
  const fs::path parent = from_components(parts, parts.size() - 1);
  const bool scratch = path_targets_managed_scratch(authorized->physical);
  if (auto ok = reject_existing_symlink_components(effective_allowed_paths, parent, requested, !scratch); !ok) {
    return base::forward_error(std::move(ok));
  }
  const fs::path p = path::normalize_local_config_path(parent);
  if (!is_under_allowed_roots(effective_allowed_paths, p)) return denied(requested);
  fs::path entry = p / parts.back();
  // The policy judges the entry where its parent leads; the entry itself may be a link.
  if (!within(entry, canonical_scratch_path()) && !path_targets_managed_scratch(entry)) {
    auto parent_logical = logical_provider_path(p);
    if (!parent_logical ||
        !policy.file.permits(path::join_logical_path(*parent_logical, parts.back()), AccessMode::write)) {
      return denied(requested);
    }
  }
  return entry;
}

EnvironmentResult<std::optional<fs::path>> LocalEnvironmentProvider::resolve_provider_search_root(
    std::string_view requested) const {
  auto authorized = resolve_authorized_request_path(requested, AccessMode::read);
  if (!authorized) return base::forward_error(std::move(authorized));
  struct stat status {};
  if (::lstat(authorized->physical.c_str(), &status) == 0) {
    if (S_ISLNK(status.st_mode)) return std::optional<fs::path>();
  } else if (errno != ENOENT) {
    return std::unexpected(local_io::map_io_error(authorized->physical, errno));
  }
  auto resolved = resolve_physical_path(effective_allowed_paths, authorized->physical, false, requested, false);
  if (!resolved) return base::forward_error(std::move(resolved));
  if (auto ok = check_resolved_policy(*resolved, requested, AccessMode::read); !ok) {
    return base::forward_error(std::move(ok));
  }
  return std::optional<fs::path>(std::move(*resolved));
}

EnvironmentResult<std::string> LocalEnvironmentProvider::scratch_file_relative_path(std::string_view name) const {
  auto normalized = path::normalize_scratch_filename(name);
  if (!normalized) return normalized;
  if (!scratch_namespace) return normalized;
  return path::join_logical_path(*scratch_namespace, *normalized);
}

fs::path LocalEnvironmentProvider::canonical_scratch_path() const {
  const fs::path& raw = scratch_dir_path();
  return path::normalize_local_config_path(raw.parent_path()) / raw.filename();
}

EnvironmentResult<fs::path> LocalEnvironmentProvider::resolve_scratch_relative_path(std::string_view relative,
                                                                                   AccessMode mode) const {
  const fs::path& raw = scratch_dir_path();
  const auto parts = components(raw);
  if (parts.size() < 2) return std::unexpected(EnvironmentError::invalid_request("local scratch directory has no parent"));
  if (parts.back() == "..") {
    return std::unexpected(EnvironmentError::invalid_request("local scratch directory has no name"));
  }
  auto rel = path::normalize_requested_path(relative);
  if (!rel) return base::forward_error(std::move(rel));
  const fs::path c = canonical_scratch_path();
  const fs::path candidate = rel->empty() ? c : c / *rel;
  const std::string shown = path::display_local_path(candidate);
  auto r = resolve_physical_path(effective_allowed_paths, candidate, mode == AccessMode::write, shown, false);
  if (!r) return r;
  if (!within(*r, c)) return denied(shown);
  return r;
}

std::vector<std::string> LocalEnvironmentProvider::path_match_candidates(const std::string& requested) const {
  std::vector<std::string> out = path::path_match_candidates(requested);
  if (auto resolved = resolve_request_path_with_logical_path(requested)) {
    path::push_unique_candidate(out, resolved->logical);
    path::push_unique_candidate(out, path::normalize_str_path(resolved->logical));
    path::push_unique_candidate(out, path::display_local_path(resolved->physical));
  }
  return out;
}

EnvironmentResult<local_io::ConfinedPath> LocalEnvironmentProvider::confined(const fs::path& resolved,
                                                                            std::string_view requested) const {
  auto location = local_io::confine(effective_allowed_paths, resolved);
  if (!location) return denied(requested);
  return std::move(*location);
}

}  // namespace quorvantis::environment
