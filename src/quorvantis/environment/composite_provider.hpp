#pragma once
// One environment built from several providers, each mounted under /environment/<mount_id>: every
// path, working directory and process id goes to exactly one mount, and the paths a child answers
// are mapped back into the namespace where the route asks for it.
//
// The mounts never change after construction. Two registries grow at run time: the background
// processes started through the composite and the scratch scope each mount reported. Each sits
// behind its own poisonable mutex, held for one lookup or insert and never across a child call.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvantis/base/poisonable_mutex.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/environment/provider_overrides.hpp"

namespace quorvantis::environment {

enum class EnvironmentMountMode { read_only, read_write };

struct EnvironmentMount {
  std::string id;
  // Always /environment/<id>; construction replaces whatever the caller set.
  std::string root;
  std::shared_ptr<EnvironmentProvider> provider;
  EnvironmentMountMode mode = EnvironmentMountMode::read_write;
  // The mount that receives paths naming no mount (`default` is a keyword).
  bool is_default = false;
  // The mount that serves shell work naming no working directory.
  bool default_for_shell = false;

  // A read-write mount, neither default; the id must be a valid mount id.
  static EnvironmentResult<EnvironmentMount> create(std::string id, std::shared_ptr<EnvironmentProvider> provider);
};

// Where one path or working directory goes.
struct RoutedProvider {
  std::string mount_id;
  std::string root;
  // Child-relative ("." for the child's root), or the caller's absolute path for registered scratch
  // paths and provider-visible paths.
  std::string path;
  std::shared_ptr<EnvironmentProvider> provider;
  EnvironmentMountMode mode = EnvironmentMountMode::read_write;
  // Paths the child answers are mapped under `root` (routes found through the namespace).
  bool rebase = false;
};

// The outcome of a path that names /environment itself.
struct NamespaceRoot {
  bool operator==(const NamespaceRoot&) const = default;
};
using PathRoute = std::variant<RoutedProvider, NamespaceRoot>;

struct ProcessRoute {
  std::string mount_id;
  // The child's own process id.
  std::string process_id;
};

struct ScratchRoute {
  std::string mount_id;
  // Where that mount keeps its scratch files, provider-visible, separators folded, no trailing "/".
  std::string scope;
  bool case_insensitive = false;
};

// A mount found for a process id, and the child's id.
struct ProcessTarget {
  EnvironmentMount mount;
  std::string process_id;
};

namespace composite_provider {

inline constexpr std::string_view kNamespaceSegment = "environment";
inline constexpr std::string_view kConcreteMountRequired = "operation requires a concrete environment mount";
inline constexpr std::string_view kNoShellMount = "no default shell-capable environment mount is available";

EnvironmentResult<void> validate_mount_id(std::string_view id);
std::string environment_root(std::string_view mount_id);
// "\" folded, leading "/" and empty or "." segments dropped; a ".." segment is InvalidRequest
// naming the folded path, a NUL byte the one of `path::refuse_nul_byte`.
EnvironmentResult<std::string> normalize_agent_path(std::string_view p);
// "/environment" or below it, with a single leading "/" ("\" folded).
bool is_absolute_environment_namespace_path(std::string_view p);
std::string provider_root_or_path(std::string_view relative);
bool default_mount_allows_provider_visible_path(const EnvironmentProvider& child, std::string_view p,
                                                bool normalized_non_empty);
std::string normalize_registered_scratch_path(std::string_view p, bool case_insensitive);
bool provider_path_contains_registered_scratch(std::string_view scope, std::string_view p, bool case_insensitive);
// Read-write, and the child offers background processes.
bool mount_supports_shell_default(const EnvironmentMount& mount);
// The mount's root; rebased unless it is the default mount.
RoutedProvider route_from_mount(const EnvironmentMount& mount);
// AccessDenied "{operation} denied for read-only environment mount: {mount id}" on a read-only route.
EnvironmentResult<void> ensure_write(const RoutedProvider& route, std::string_view operation);
std::string rebase_child_path(const RoutedProvider& route, std::string_view p);
// A child's listing entry, relative to the listed directory or to the child's root.
std::string rebase_list_entry(const RoutedProvider& route, std::string_view entry);
// The composite id "{mount}:{child id}", and a text "cwd" rebased when the route rebases.
ShellProcessSnapshot rebase_process_snapshot(const RoutedProvider& route, ShellProcessSnapshot snapshot);

}  // namespace composite_provider

class CompositeEnvironmentProvider : public ProcessShellProvider {
 public:
  static constexpr std::string_view kDefaultId = "composite";

  static EnvironmentResult<CompositeEnvironmentProvider> create(std::vector<EnvironmentMount> mounts);
  static EnvironmentResult<CompositeEnvironmentProvider> with_id(std::string id, std::vector<EnvironmentMount> mounts);

  const std::vector<EnvironmentMount>& mounts() const { return mounts_; }
  const EnvironmentMount& default_mount() const { return mounts_[default_mount_]; }
  const EnvironmentMount* shell_mount() const { return shell_mount_ ? &mounts_[*shell_mount_] : nullptr; }

  // Routing (synchronous; no child operation is awaited).
  EnvironmentResult<PathRoute> route_path(std::string_view p) const;
  EnvironmentResult<std::optional<RoutedProvider>> route_registered_scratch_path(std::string_view p) const;
  EnvironmentResult<std::optional<RoutedProvider>> route_provider_visible_path(std::string_view p) const;
  EnvironmentResult<RoutedProvider> route_shell(const std::optional<std::string>& cwd) const;
  EnvironmentResult<ProcessTarget> route_for_process(std::string_view process_id) const;
  // The root of every mount, in mount order.
  std::vector<std::string> reserved_root_entries() const;

  // Registries (the commands and scratch writes fill them).
  EnvironmentResult<void> register_process_route(std::string composite_id, ProcessRoute route) const;
  EnvironmentResult<std::map<std::string, ScratchRoute>> scratch_routes_snapshot() const;

  // Copies one text file between two mounts.
  EnvironmentTask<void> cross_mount_copy(RoutedProvider source, RoutedProvider destination, bool overwrite);

  // EnvironmentProvider and ProcessShellProvider.
  std::string id() const override { return id_; }
  QUORVANTIS_PROCESS_SHELL_PROVIDER_OVERRIDES;

  // The mounts block of the context (no final line break).
  std::string render_mounts_block() const;

 private:
  friend struct CompositeProviderTesting;
  CompositeEnvironmentProvider() = default;
  // A route to a concrete mount; the namespace root is refused.
  EnvironmentResult<RoutedProvider> concrete_route(std::string_view p) const;
  const EnvironmentMount* find_mount(std::string_view id) const;
  enum class FanOut { stop, cleanup_idle };
  EnvironmentTask<EnvironmentLifecycleSnapshot> lifecycle_fan_out(FanOut which);

  std::string id_;
  std::vector<EnvironmentMount> mounts_;
  std::size_t default_mount_ = 0;
  std::optional<std::size_t> shell_mount_;
  std::shared_ptr<base::PoisonableMutex<std::map<std::string, ProcessRoute>>> process_routes_;
  std::shared_ptr<base::PoisonableMutex<std::map<std::string, ScratchRoute>>> scratch_routes_;
};

}  // namespace quorvantis::environment
