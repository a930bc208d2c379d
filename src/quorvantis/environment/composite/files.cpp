// The composite's file operations: route, apply the namespace-root and read-only rules, call the
// child, map the child's paths back. No lock is held while a child works.
#include <fmt/format.h>

#include "quorvantis/environment/composite_provider.hpp"
#include "quorvantis/environment/path.hpp"

namespace quorvantis::environment {

using namespace composite_provider;

namespace {

FileStat synthetic_directory() { return FileStat{.size = 0, .is_file = false, .is_dir = true}; }

}  // namespace

EnvironmentTask<std::string> CompositeEnvironmentProvider::read_text(std::string path) {
  auto route = concrete_route(path);
  if (!route) co_return fail(std::move(route.error()));
  auto child = route->provider;
  std::string child_path = std::move(route->path);
  auto result = co_await child->read_text(std::move(child_path));
  co_return result;
}

EnvironmentTask<std::string> CompositeEnvironmentProvider::read_bytes(std::string path, std::uint64_t offset,
                                                                      std::optional<std::uint64_t> length) {
  auto route = concrete_route(path);
  if (!route) co_return fail(std::move(route.error()));
  auto child = route->provider;
  std::string child_path = std::move(route->path);
  auto result = co_await child->read_bytes(std::move(child_path), offset, length);
  co_return result;
}

EnvironmentTask<void> CompositeEnvironmentProvider::write_text(std::string path, std::string content) {
  auto route = concrete_route(path);
  if (!route) co_return fail(std::move(route.error()));
  if (auto ok = ensure_write(*route, "write"); !ok) co_return ok;
  auto child = route->provider;
  std::string child_path = std::move(route->path);
  auto result = co_await child->write_text(std::move(child_path), std::move(content));
  co_return result;
}

EnvironmentTask<void> CompositeEnvironmentProvider::create_dir(std::string path, bool parents) {
  auto route = concrete_route(path);
  if (!route) co_return fail(std::move(route.error()));
  if (auto ok = ensure_write(*route, "create directory"); !ok) co_return ok;
  auto child = route->provider;
  std::string child_path = std::move(route->path);
  auto result = co_await child->create_dir(std::move(child_path), parents);
  co_return result;
}

EnvironmentTask<void> CompositeEnvironmentProvider::delete_path(std::string path, bool recursive) {
  auto route = concrete_route(path);
  if (!route) co_return fail(std::move(route.error()));
  if (auto ok = ensure_write(*route, "delete"); !ok) co_return ok;
  auto child = route->provider;
  std::string child_path = std::move(route->path);
  auto result = co_await child->delete_path(std::move(child_path), recursive);
  co_return result;
}

EnvironmentTask<void> CompositeEnvironmentProvider::copy_path(std::string src, std::string dst, bool overwrite) {
  auto source = concrete_route(src);
  if (!source) co_return fail(std::move(source.error()));
  auto destination = concrete_route(dst);
  if (!destination) co_return fail(std::move(destination.error()));
  if (auto ok = ensure_write(*destination, "copy"); !ok) co_return ok;
  if (source->mount_id == destination->mount_id) {
    // The child guards copies into the source itself.
    auto child = source->provider;
    std::string from = std::move(source->path);
    std::string to = std::move(destination->path);
    auto result = co_await child->copy_path(std::move(from), std::move(to), overwrite);
    co_return result;
  }
  RoutedProvider from_route = std::move(*source);
  RoutedProvider to_route = std::move(*destination);
  auto copied = co_await cross_mount_copy(std::move(from_route), std::move(to_route), overwrite);
  co_return copied;
}

EnvironmentTask<void> CompositeEnvironmentProvider::move_path(std::string src, std::string dst, bool overwrite) {
  auto source = concrete_route(src);
  if (!source) co_return fail(std::move(source.error()));
  auto destination = concrete_route(dst);
  if (!destination) co_return fail(std::move(destination.error()));
  if (auto ok = ensure_write(*source, "move"); !ok) co_return ok;
  if (auto ok = ensure_write(*destination, "move"); !ok) co_return ok;
  if (source->mount_id == destination->mount_id) {
    auto child = source->provider;
    std::string from = std::move(source->path);
    std::string to = std::move(destination->path);
    auto result = co_await child->move_path(std::move(from), std::move(to), overwrite);
    co_return result;
  }
  // Copy, then delete the source; a failed delete leaves the copy and reports the delete's error.
  auto source_child = source->provider;
  std::string source_path = source->path;
  RoutedProvider from_route = std::move(*source);
  RoutedProvider to_route = std::move(*destination);
  auto copied = co_await cross_mount_copy(std::move(from_route), std::move(to_route), overwrite);
  if (!copied) co_return copied;
  auto deleted = co_await source_child->delete_path(std::move(source_path), false);
  co_return deleted;
}

EnvironmentTask<void> CompositeEnvironmentProvider::cross_mount_copy(RoutedProvider source, RoutedProvider destination,
                                                                     bool overwrite) {
  std::string source_path = source.path;
  auto stat_result = co_await source.provider->stat(std::move(source_path));
  if (!stat_result) co_return fail(std::move(stat_result.error()));
  if (stat_result->is_dir) {
    co_return fail(EnvironmentError::invalid_request("cross-mount directory copy is not supported"));
  }
  if (!overwrite) {
    std::string destination_path = destination.path;
    auto existing = co_await destination.provider->stat(std::move(destination_path));
    if (existing) {
      co_return fail(EnvironmentError::invalid_request(
          fmt::format("destination already exists: {}", rebase_child_path(destination, destination.path))));
    }
    if (existing.error().kind() != EnvironmentError::Kind::not_found) co_return fail(std::move(existing.error()));
  }
  std::string read_path = source.path;
  auto text = co_await source.provider->read_text(std::move(read_path));
  if (!text) co_return fail(std::move(text.error()));
  std::string write_path = destination.path;
  auto written = co_await destination.provider->write_text(std::move(write_path), std::move(*text));
  co_return written;
}

EnvironmentTask<FileStat> CompositeEnvironmentProvider::stat(std::string path) {
  auto routed = route_path(path);
  if (!routed) co_return fail(std::move(routed.error()));
  auto* route = std::get_if<RoutedProvider>(&*routed);
  if (route == nullptr) co_return synthetic_directory();
  // A mount root reached through the namespace is answered without asking the child.
  if (route->rebase && route->path == ".") co_return synthetic_directory();
  auto child = route->provider;
  std::string child_path = std::move(route->path);
  auto result = co_await child->stat(std::move(child_path));
  co_return result;
}

EnvironmentTask<std::vector<std::string>> CompositeEnvironmentProvider::list(std::string path) {
  auto routed = route_path(path);
  if (!routed) co_return fail(std::move(routed.error()));
  auto* found = std::get_if<RoutedProvider>(&*routed);
  if (found == nullptr) co_return reserved_root_entries();
  RoutedProvider route = std::move(*found);
  std::string child_path = route.path;
  auto listed = co_await route.provider->list(std::move(child_path));
  if (!listed) co_return fail(std::move(listed.error()));
  for (auto& entry : *listed) entry = rebase_list_entry(route, entry);
  co_return std::move(*listed);
}

EnvironmentTask<FileListResult> CompositeEnvironmentProvider::list_with_options(std::string path,
                                                                                FileListOptions options) {
  auto routed = route_path(path);
  if (!routed) co_return fail(std::move(routed.error()));
  auto* found = std::get_if<RoutedProvider>(&*routed);
  if (found == nullptr) {
    // The mount roots, cut but never ignore-filtered.
    FileListResult roots;
    roots.entries = reserved_root_entries();
    roots.total_entries = roots.entries.size();
    if (options.max_entries > 0 && options.max_entries < roots.total_entries) {
      roots.entries.resize(static_cast<std::size_t>(options.max_entries));
      roots.truncated = true;
    }
    co_return roots;
  }
  RoutedProvider route = std::move(*found);
  std::string child_path = route.path;
  auto listed = co_await route.provider->list_with_options(std::move(child_path), std::move(options));
  if (!listed) co_return fail(std::move(listed.error()));
  for (auto& entry : listed->entries) entry = rebase_list_entry(route, entry);
  co_return std::move(*listed);
}

EnvironmentTask<std::vector<FileGlobMatch>> CompositeEnvironmentProvider::glob(std::string path, std::string pattern,
                                                                              FileGlobOptions options) {
  auto found = concrete_route(path);
  if (!found) co_return fail(std::move(found.error()));
  if (auto ok = path::refuse_nul_byte(pattern); !ok) co_return fail(std::move(ok.error()));
  RoutedProvider route = std::move(*found);
  std::string child_path = route.path;
  auto matches = co_await route.provider->glob(std::move(child_path), std::move(pattern), options);
  if (!matches) co_return fail(std::move(matches.error()));
  for (auto& m : *matches) m.path = rebase_child_path(route, m.path);
  co_return std::move(*matches);
}

EnvironmentTask<std::vector<FileGrepMatch>> CompositeEnvironmentProvider::grep(std::string path, std::string pattern,
                                                                              FileGrepOptions options) {
  auto found = concrete_route(path);
  if (!found) co_return fail(std::move(found.error()));
  if (auto ok = path::refuse_nul_byte(options.include.value_or("")); !ok) co_return fail(std::move(ok.error()));
  RoutedProvider route = std::move(*found);
  std::string child_path = route.path;
  auto matches = co_await route.provider->grep(std::move(child_path), std::move(pattern), std::move(options));
  if (!matches) co_return fail(std::move(matches.error()));
  for (auto& m : *matches) m.path = rebase_child_path(route, m.path);
  co_return std::move(*matches);
}

}  // namespace quorvantis::environment
