// The composite's mounts, construction rules, routing and path mapping.
#include "quorvantis/environment/composite_provider.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quorvantis/environment/path.hpp"

namespace quorvantis::environment {

namespace {

std::string fold_separators(std::string_view p) {
  std::string out(p);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::unexpected<EnvironmentError> unknown_mount(std::string_view id) {
  return fail(EnvironmentError::not_found(fmt::format("environment mount: {}", id)));
}

RoutedProvider route_to(const EnvironmentMount& mount, std::string p, bool rebase) {
  return RoutedProvider{.mount_id = mount.id,
                        .root = mount.root,
                        .path = std::move(p),
                        .provider = mount.provider,
                        .mode = mount.mode,
                        .rebase = rebase};
}

}  // namespace

namespace composite_provider {

EnvironmentResult<void> validate_mount_id(std::string_view id) {
  const bool bad_byte = std::any_of(id.begin(), id.end(), [](char c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    return !(letter || digit || c == '_' || c == '-');
  });
  if (id.empty() || id == "." || id == ".." || id == kNamespaceSegment || bad_byte) {
    return invalid(fmt::format("invalid environment mount id: {}", id));
  }
  return {};
}

std::string environment_root(std::string_view mount_id) { return fmt::format("/{}/{}", kNamespaceSegment, mount_id); }

EnvironmentResult<std::string> normalize_agent_path(std::string_view p) {
  if (auto ok = path::refuse_nul_byte(p); !ok) return fail(std::move(ok.error()));
  const std::string folded = fold_separators(p);
  std::string_view rest = folded;
  std::string out;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return invalid(folded);
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

bool is_absolute_environment_namespace_path(std::string_view p) {
  const std::string folded = fold_separators(p);
  if (!folded.starts_with('/') || folded.starts_with("//")) return false;
  std::string_view rest = folded;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return rest == kNamespaceSegment || (rest.starts_with(kNamespaceSegment) && rest.size() > kNamespaceSegment.size() &&
                                       rest[kNamespaceSegment.size()] == '/');
}

std::string provider_root_or_path(std::string_view relative) {
  return relative.empty() ? std::string(".") : std::string(relative);
}

bool default_mount_allows_provider_visible_path(const EnvironmentProvider& child, std::string_view p,
                                                bool normalized_non_empty) {
  if (!normalized_non_empty || !path::is_provider_visible_absolute_path(p)) return false;
  return path::provider_visible_path_allowed_by_context(child.shell_review_context(), p);
}

std::string normalize_registered_scratch_path(std::string_view p, bool case_insensitive) {
  std::string out = fold_separators(p);
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  if (case_insensitive) {
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool provider_path_contains_registered_scratch(std::string_view scope, std::string_view p, bool case_insensitive) {
  const std::string s = normalize_registered_scratch_path(scope, case_insensitive);
  const std::string q = normalize_registered_scratch_path(p, case_insensitive);
  if (s.empty()) return false;
  return q == s || (q.size() > s.size() && q.starts_with(s) && q[s.size()] == '/');
}

bool mount_supports_shell_default(const EnvironmentMount& mount) {
  if (mount.mode != EnvironmentMountMode::read_write || !mount.provider) return false;
  return mount.provider->process_shell_provider(mount.provider) != nullptr;
}

RoutedProvider route_from_mount(const EnvironmentMount& mount) { return route_to(mount, ".", !mount.is_default); }

EnvironmentResult<void> ensure_write(const RoutedProvider& route, std::string_view operation) {
  if (route.mode == EnvironmentMountMode::read_write) return {};
  return fail(EnvironmentError::access_denied(
      fmt::format("{} denied for read-only environment mount: {}", operation, route.mount_id)));
}

std::string rebase_child_path(const RoutedProvider& route, std::string_view p) {
  if (!route.rebase) return std::string(p);
  auto normalized = normalize_agent_path(p);
  const std::string n = normalized ? std::move(*normalized) : std::string(p);
  if (n.empty() || n == ".") return route.root;
  return fmt::format("{}/{}", route.root, n);
}

std::string rebase_list_entry(const RoutedProvider& route, std::string_view entry) {
  if (!route.rebase) return std::string(entry);
  auto d_normalized = normalize_agent_path(route.path);
  const std::string d = d_normalized ? std::move(*d_normalized) : route.path;
  auto e_normalized = normalize_agent_path(entry);
  const std::string e = e_normalized ? std::move(*e_normalized) : std::string(entry);
  if (d.empty() || d == ".") return rebase_child_path(route, e);
  if (e == d || (e.size() > d.size() && e.starts_with(d) && e[d.size()] == '/')) return rebase_child_path(route, e);
  if (e.empty() || e == ".") return rebase_child_path(route, d);
  return rebase_child_path(route, d + "/" + e);
}

ShellProcessSnapshot rebase_process_snapshot(const RoutedProvider& route, ShellProcessSnapshot snapshot) {
  snapshot.process_id = fmt::format("{}:{}", route.mount_id, snapshot.process_id);
  if (route.rebase) {
    if (auto it = snapshot.metadata.find("cwd"); it != snapshot.metadata.end() && it->second.is_string()) {
      it->second = rebase_child_path(route, it->second.get<std::string>());
    }
  }
  return snapshot;
}

}  // namespace composite_provider

using namespace composite_provider;

EnvironmentResult<EnvironmentMount> EnvironmentMount::create(std::string id,
                                                             std::shared_ptr<EnvironmentProvider> provider) {
  if (auto ok = validate_mount_id(id); !ok) return fail(std::move(ok.error()));
  EnvironmentMount mount;
  mount.root = environment_root(id);
  mount.id = std::move(id);
  mount.provider = std::move(provider);
  return mount;
}

EnvironmentResult<CompositeEnvironmentProvider> CompositeEnvironmentProvider::create(
    std::vector<EnvironmentMount> mounts) {
  return with_id(std::string(kDefaultId), std::move(mounts));
}

EnvironmentResult<CompositeEnvironmentProvider> CompositeEnvironmentProvider::with_id(
    std::string id, std::vector<EnvironmentMount> mounts) {
  if (mounts.empty()) return invalid("composite environment requires at least one mount");
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    if (auto ok = validate_mount_id(mounts[i].id); !ok) return fail(std::move(ok.error()));
    mounts[i].root = environment_root(mounts[i].id);
    for (std::size_t j = 0; j < i; ++j) {
      if (mounts[j].id == mounts[i].id) return invalid(fmt::format("duplicate environment mount id: {}", mounts[i].id));
    }
  }
  CompositeEnvironmentProvider p;
  const auto defaults = std::count_if(mounts.begin(), mounts.end(), [](const auto& m) { return m.is_default; });
  if (defaults >= 2) return invalid("only one environment mount can be default");
  if (defaults == 0 && mounts.size() > 1) return invalid("multiple environment mounts require exactly one default mount");
  if (defaults == 0) mounts[0].is_default = true;
  p.default_mount_ = static_cast<std::size_t>(
      std::find_if(mounts.begin(), mounts.end(), [](const auto& m) { return m.is_default; }) - mounts.begin());

  const auto shells = std::count_if(mounts.begin(), mounts.end(), [](const auto& m) { return m.default_for_shell; });
  if (shells >= 2) return invalid("only one environment mount can be default_for_shell");
  if (shells == 1) {
    const auto index = static_cast<std::size_t>(
        std::find_if(mounts.begin(), mounts.end(), [](const auto& m) { return m.default_for_shell; }) - mounts.begin());
    if (!mount_supports_shell_default(mounts[index])) {
      return invalid(fmt::format("environment mount cannot be default_for_shell: {}", mounts[index].id));
    }
    p.shell_mount_ = index;
  } else if (mount_supports_shell_default(mounts[p.default_mount_])) {
    mounts[p.default_mount_].default_for_shell = true;
    p.shell_mount_ = p.default_mount_;
  }
  p.id_ = std::move(id);
  p.mounts_ = std::move(mounts);
  p.process_routes_ = std::make_shared<base::PoisonableMutex<std::map<std::string, ProcessRoute>>>();
  p.scratch_routes_ = std::make_shared<base::PoisonableMutex<std::map<std::string, ScratchRoute>>>();
  return p;
}

const EnvironmentMount* CompositeEnvironmentProvider::find_mount(std::string_view id) const {
  for (const auto& m : mounts_) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

std::vector<std::string> CompositeEnvironmentProvider::reserved_root_entries() const {
  std::vector<std::string> out;
  out.reserve(mounts_.size());
  for (const auto& m : mounts_) out.push_back(m.root);
  return out;
}

EnvironmentResult<std::optional<RoutedProvider>> CompositeEnvironmentProvider::route_registered_scratch_path(
    std::string_view p) const {
  std::vector<ScratchRoute> hits;
  {
    auto routes = lock_or_poisoned(*scratch_routes_);
    if (!routes) return fail(std::move(routes.error()));
    for (const auto& entry : **routes) {
      if (provider_path_contains_registered_scratch(entry.second.scope, p, entry.second.case_insensitive)) {
        hits.push_back(entry.second);
      }
    }
  }
  if (hits.empty()) return std::optional<RoutedProvider>();
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ScratchRoute& a, const ScratchRoute& b) { return a.scope.size() < b.scope.size(); });
  const ScratchRoute& chosen = hits.back();
  if (hits.size() >= 2) {
    const ScratchRoute& before = hits[hits.size() - 2];
    if (before.scope.size() == chosen.scope.size() && before.mount_id != chosen.mount_id) {
      return invalid(fmt::format("scratch path is ambiguous across environment mounts: {}", p));
    }
  }
  const EnvironmentMount* mount = find_mount(chosen.mount_id);
  if (!mount) return unknown_mount(chosen.mount_id);
  return std::optional<RoutedProvider>(route_to(*mount, std::string(p), false));
}

EnvironmentResult<std::optional<RoutedProvider>> CompositeEnvironmentProvider::route_provider_visible_path(
    std::string_view p) const {
  if (!path::is_provider_visible_absolute_path(p)) return std::optional<RoutedProvider>();
  const EnvironmentMount* candidate = nullptr;
  for (const auto& m : mounts_) {
    if (!path::provider_visible_path_allowed_by_context(m.provider->shell_review_context(), p)) continue;
    if (candidate) return invalid(fmt::format("provider-visible path is ambiguous across environment mounts: {}", p));
    candidate = &m;
  }
  if (!candidate) return std::optional<RoutedProvider>();
  return std::optional<RoutedProvider>(route_to(*candidate, std::string(p), false));
}

EnvironmentResult<PathRoute> CompositeEnvironmentProvider::route_path(std::string_view p) const {
  auto normalized = normalize_agent_path(p);
  if (!normalized) return fail(std::move(normalized.error()));
  if (is_absolute_environment_namespace_path(p)) {
    // The first segment is "environment"; the second names the mount.
    std::string_view rest = *normalized;
    rest.remove_prefix(kNamespaceSegment.size());
    if (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return PathRoute(NamespaceRoot{});
    const auto slash = rest.find('/');
    const std::string_view mount_id = rest.substr(0, slash);
    const EnvironmentMount* mount = find_mount(mount_id);
    if (!mount) return unknown_mount(mount_id);
    const std::string_view child = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return PathRoute(route_to(*mount, provider_root_or_path(child), true));
  }
  auto scratch = route_registered_scratch_path(p);
  if (!scratch) return fail(std::move(scratch.error()));
  if (*scratch) return PathRoute(std::move(**scratch));
  auto visible = route_provider_visible_path(p);
  if (!visible) return fail(std::move(visible.error()));
  if (*visible) return PathRoute(std::move(**visible));
  const EnvironmentMount& fallback = mounts_[default_mount_];
  if (default_mount_allows_provider_visible_path(*fallback.provider, p, !normalized->empty())) {
    return PathRoute(route_to(fallback, fold_separators(p), false));
  }
  return PathRoute(route_to(fallback, provider_root_or_path(*normalized), false));
}

EnvironmentResult<RoutedProvider> CompositeEnvironmentProvider::route_shell(const std::optional<std::string>& cwd) const {
  if (cwd) {
    auto routed = route_path(*cwd);
    if (!routed) return fail(std::move(routed.error()));
    if (auto* route = std::get_if<RoutedProvider>(&*routed)) return std::move(*route);
    return invalid("shell cwd cannot be the environment mount root");
  }
  if (!shell_mount_) return invalid(std::string(kNoShellMount));
  return route_to(mounts_[*shell_mount_], ".", false);
}

EnvironmentResult<ProcessTarget> CompositeEnvironmentProvider::route_for_process(std::string_view process_id) const {
  std::optional<ProcessRoute> registered;
  {
    auto routes = lock_or_poisoned(*process_routes_);
    if (!routes) return fail(std::move(routes.error()));
    if (auto it = (*routes)->find(std::string(process_id)); it != (*routes)->end()) registered = it->second;
  }
  if (registered) {
    const EnvironmentMount* mount = find_mount(registered->mount_id);
    if (!mount) return unknown_mount(registered->mount_id);
    return ProcessTarget{*mount, std::move(registered->process_id)};
  }
  if (const auto colon = process_id.find(':'); colon != std::string_view::npos) {
    const std::string_view mount_id = process_id.substr(0, colon);
    const EnvironmentMount* mount = find_mount(mount_id);
    if (!mount) return unknown_mount(mount_id);
    return ProcessTarget{*mount, std::string(process_id.substr(colon + 1))};
  }
  if (!shell_mount_) return invalid(std::string(kNoShellMount));
  return ProcessTarget{mounts_[*shell_mount_], std::string(process_id)};
}

EnvironmentResult<void> CompositeEnvironmentProvider::register_process_route(std::string composite_id,
                                                                             ProcessRoute route) const {
  auto routes = lock_or_poisoned(*process_routes_);
  if (!routes) return fail(std::move(routes.error()));
  (**routes)[std::move(composite_id)] = std::move(route);
  return {};
}

EnvironmentResult<std::map<std::string, ScratchRoute>> CompositeEnvironmentProvider::scratch_routes_snapshot() const {
  auto routes = lock_or_poisoned(*scratch_routes_);
  if (!routes) return fail(std::move(routes.error()));
  return **routes;
}

EnvironmentResult<RoutedProvider> CompositeEnvironmentProvider::concrete_route(std::string_view p) const {
  auto routed = route_path(p);
  if (!routed) return fail(std::move(routed.error()));
  if (auto* route = std::get_if<RoutedProvider>(&*routed)) return std::move(*route);
  return invalid(std::string(kConcreteMountRequired));
}

std::shared_ptr<ProcessShellProvider> CompositeEnvironmentProvider::process_shell_provider(
    std::shared_ptr<EnvironmentProvider> self) {
  for (const auto& m : mounts_) {
    if (m.provider->process_shell_provider(m.provider)) {
      return std::static_pointer_cast<CompositeEnvironmentProvider>(std::move(self));
    }
  }
  return nullptr;
}

}  // namespace quorvantis::environment
