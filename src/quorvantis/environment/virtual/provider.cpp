#include "quorvantis/environment/virtual_provider.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quorvantis/base/saturating.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/environment/path.hpp"

namespace quorvantis::environment {

namespace {

// A collection's guard, or the poisoned-lock error.
template <class T>
auto locked(base::PoisonableMutex<T>& cell) {
  return lock_or_poisoned(cell);
}

// The key of a requested path: its normalised form, "" for the root.
EnvironmentResult<std::string> key_of(std::string_view requested) {
  auto normalized = path::normalize_requested_path(requested);
  if (!normalized) return normalized;
  if (*normalized == ".") normalized->clear();
  return normalized;
}

// The path with its trailing "/" removed and one "/" appended.
std::string directory_prefix(std::string_view p) {
  while (p.ends_with('/')) p.remove_suffix(1);
  return std::string(p) + "/";
}

// Whether some key of the ordered container begins with `prefix` (every key when it is empty).
template <class Ordered>
bool any_key_below(const Ordered& keys, const std::string& prefix) {
  auto it = keys.lower_bound(prefix);
  if (it == keys.end()) return false;
  if constexpr (requires { it->first; }) {
    return it->first.starts_with(prefix);
  } else {
    return it->starts_with(prefix);
  }
}

template <class Ordered, class Take>
void for_keys_below(const Ordered& keys, const std::string& prefix, Take take) {
  for (auto it = keys.lower_bound(prefix); it != keys.end(); ++it) {
    if constexpr (requires { it->first; }) {
      if (!it->first.starts_with(prefix)) break;
      take(*it);
    } else {
      if (!it->starts_with(prefix)) break;
      take(*it);
    }
  }
}

// Erases the key and every key below `prefix`.
template <class Ordered>
void erase_tree(Ordered& keys, const std::string& key, const std::string& prefix) {
  keys.erase(key);
  auto it = keys.lower_bound(prefix);
  while (it != keys.end()) {
    const std::string& k = [&]() -> const std::string& {
      if constexpr (requires { it->first; }) {
        return it->first;
      } else {
        return *it;
      }
    }();
    if (!k.starts_with(prefix)) break;
    it = keys.erase(it);
  }
}

// Whether `inner` lies strictly inside `outer` ("" is the root and holds everything).
bool lies_inside(const std::string& inner, const std::string& outer) {
  if (outer.empty()) return !inner.empty();
  return inner.starts_with(outer + "/");
}

}  // namespace

VirtualEnvironmentProvider VirtualEnvironmentProvider::create(std::string id) {
  VirtualEnvironmentProvider p;
  p.id_ = std::move(id);
  p.policy_.file = FilePolicy{.allowed_paths = {}, .allow_read = true, .allow_write = true};
  p.policy_.shell = ShellPolicy{.allowed_programs = {}, .allow_shell = true};
  p.text_files = std::make_shared<base::PoisonableMutex<std::map<std::string, std::string>>>();
  p.byte_files = std::make_shared<base::PoisonableMutex<std::map<std::string, std::string>>>();
  p.directories = std::make_shared<base::PoisonableMutex<std::set<std::string>>>();
  p.shell_outputs = std::make_shared<base::PoisonableMutex<std::map<std::string, ShellOutput>>>();
  p.processes = std::make_shared<base::PoisonableMutex<std::map<std::string, ShellProcessSnapshot>>>();
  p.resources = std::make_shared<base::PoisonableMutex<std::vector<ResourceRef>>>();
  return p;
}

VirtualEnvironmentProvider VirtualEnvironmentProvider::with_file(std::string_view file_path, std::string content) && {
  const std::string key = path::normalize_str_path(file_path);
  if (auto texts = locked(*text_files)) {
    (**texts)[key] = std::move(content);
  } else {
    return std::move(*this);
  }
  if (auto bytes = locked(*byte_files)) (*bytes)->erase(key);
  return std::move(*this);
}

VirtualEnvironmentProvider VirtualEnvironmentProvider::with_shell_output(std::string command, ShellOutput output) && {
  if (auto outputs = locked(*shell_outputs)) (**outputs)[std::move(command)] = std::move(output);
  return std::move(*this);
}

EnvironmentResult<VirtualEnvironmentProvider> VirtualEnvironmentProvider::with_scratch_namespace(
    std::string_view ns) && {
  auto segment = path::normalize_scratch_namespace(ns);
  if (!segment) return fail(std::move(segment.error()));
  scratch_namespace_ = std::move(*segment);
  return std::move(*this);
}

VirtualEnvironmentProvider VirtualEnvironmentProvider::with_resource(ResourceRef resource) && {
  if (auto list = locked(*resources)) (*list)->push_back(std::move(resource));
  return std::move(*this);
}

EnvironmentResult<void> VirtualEnvironmentProvider::check(std::string_view p, AccessMode mode) const {
  if (path::is_scratch_path(p) || policy_.file.permits(p, mode)) return {};
  return fail(EnvironmentError::access_denied(std::string(p)));
}

EnvironmentResult<std::vector<std::string>> VirtualEnvironmentProvider::all_file_keys() const {
  std::vector<std::string> out;
  {
    auto texts = locked(*text_files);
    if (!texts) return fail(std::move(texts.error()));
    for (const auto& [key, text] : **texts) out.push_back(key);
  }
  const std::size_t middle = out.size();
  {
    auto bytes = locked(*byte_files);
    if (!bytes) return fail(std::move(bytes.error()));
    for (const auto& [key, content] : **bytes) out.push_back(key);
  }
  std::inplace_merge(out.begin(), out.begin() + static_cast<long>(middle), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

EnvironmentResult<std::vector<std::string>> VirtualEnvironmentProvider::all_dir_keys() const {
  auto dirs = locked(*directories);
  if (!dirs) return fail(std::move(dirs.error()));
  return std::vector<std::string>((*dirs)->begin(), (*dirs)->end());
}

EnvironmentResult<bool> VirtualEnvironmentProvider::path_exists_unchecked(std::string_view p) const {
  const std::string key(p);
  const std::string prefix = key.empty() ? std::string() : directory_prefix(key);
  {
    auto texts = locked(*text_files);
    if (!texts) return fail(std::move(texts.error()));
    if ((*texts)->contains(key) || any_key_below(**texts, prefix)) return true;
  }
  {
    auto bytes = locked(*byte_files);
    if (!bytes) return fail(std::move(bytes.error()));
    if ((*bytes)->contains(key) || any_key_below(**bytes, prefix)) return true;
  }
  auto dirs = locked(*directories);
  if (!dirs) return fail(std::move(dirs.error()));
  return (*dirs)->contains(key) || any_key_below(**dirs, prefix);
}

EnvironmentResult<void> VirtualEnvironmentProvider::ensure_virtual_destination(std::string_view source,
                                                                              std::string_view destination,
                                                                              bool overwrite) const {
  if (source == destination) return invalid("source and destination must differ");
  auto exists = path_exists_unchecked(destination);
  if (!exists) return fail(std::move(exists.error()));
  if (*exists && !overwrite) return invalid(fmt::format("destination already exists: {}", destination));
  return {};
}

EnvironmentResult<void> VirtualEnvironmentProvider::insert_directory_ancestors(std::string_view p) const {
  auto dirs = locked(*directories);
  if (!dirs) return fail(std::move(dirs.error()));
  for (auto& ancestor : path::logical_ancestors(p)) (*dirs)->insert(std::move(ancestor));
  return {};
}

EnvironmentResult<std::string> VirtualEnvironmentProvider::read_text_now(std::string_view requested) const {
  auto key = key_of(requested);
  if (!key) return key;
  if (auto ok = check(*key, AccessMode::read); !ok) return fail(std::move(ok.error()));
  {
    auto texts = locked(*text_files);
    if (!texts) return fail(std::move(texts.error()));
    if (auto it = (*texts)->find(*key); it != (*texts)->end()) return it->second;
  }
  std::string bytes;
  {
    auto map = locked(*byte_files);
    if (!map) return fail(std::move(map.error()));
    auto it = (*map)->find(*key);
    if (it == (*map)->end()) return fail(EnvironmentError::not_found(std::string(requested)));
    bytes = it->second;
  }
  if (auto error = base::utf8_strict_error(bytes)) return fail(EnvironmentError::provider_failed(std::move(*error)));
  return bytes;
}

EnvironmentResult<std::string> VirtualEnvironmentProvider::read_bytes_now(std::string_view requested,
                                                                          std::uint64_t offset,
                                                                          std::optional<std::uint64_t> length) const {
  auto key = key_of(requested);
  if (!key) return key;
  if (auto ok = check(*key, AccessMode::read); !ok) return fail(std::move(ok.error()));
  std::string content;
  bool found = false;
  {
    auto texts = locked(*text_files);
    if (!texts) return fail(std::move(texts.error()));
    if (auto it = (*texts)->find(*key); it != (*texts)->end()) {
      content = it->second;
      found = true;
    }
  }
  if (!found) {
    auto map = locked(*byte_files);
    if (!map) return fail(std::move(map.error()));
    auto it = (*map)->find(*key);
    if (it == (*map)->end()) return fail(EnvironmentError::not_found(std::string(requested)));
    content = it->second;
  }
  if (offset >= content.size()) return std::string();
  std::uint64_t end = content.size();
  if (length) end = std::min<std::uint64_t>(end, base::saturating_add(offset, *length));
  return content.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(end - offset));
}

EnvironmentResult<void> VirtualEnvironmentProvider::write_text_now(std::string_view requested,
                                                                   std::string content) const {
  auto key = key_of(requested);
  if (!key) return fail(std::move(key.error()));
  if (auto ok = check(*key, AccessMode::write); !ok) return ok;
  {
    auto texts = locked(*text_files);
    if (!texts) return fail(std::move(texts.error()));
    (**texts)[*key] = std::move(content);
  }
  auto bytes = locked(*byte_files);
  if (!bytes) return fail(std::move(bytes.error()));
  (*bytes)->erase(*key);
  return {};
}

EnvironmentResult<void> VirtualEnvironmentProvider::create_dir_now(std::string_view requested, bool parents) const {
  auto key = key_of(requested);
  if (!key) return fail(std::move(key.error()));
  if (auto ok = check(*key, AccessMode::write); !ok) return ok;
  if (key->empty()) return {};
  const auto as_file = invalid(fmt::format("path already exists as a file: {}", *key));
  {
    auto texts = locked(*text_files);
    if (!texts) return fail(std::move(texts.error()));
    if ((*texts)->contains(*key)) return as_file;
  }
  {
    auto bytes = locked(*byte_files);
    if (!bytes) return fail(std::move(bytes.error()));
    if ((*bytes)->contains(*key)) return as_file;
  }
  if (parents) {
    if (auto ok = insert_directory_ancestors(*key); !ok) return ok;
  } else if (auto parent = path::parent_path(*key); parent && !parent->empty()) {
    auto exists = path_exists_unchecked(*parent);
    if (!exists) return fail(std::move(exists.error()));
    if (!*exists) return fail(EnvironmentError::not_found(*parent));
  }
  auto dirs = locked(*directories);
  if (!dirs) return fail(std::move(dirs.error()));
  (*dirs)->insert(*key);
  return {};
}

EnvironmentResult<void> VirtualEnvironmentProvider::delete_path_now(std::string_view requested, bool recursive) const {
  auto key = key_of(requested);
  if (!key) return fail(std::move(key.error()));
  if (auto ok = check(*key, AccessMode::write); !ok) return ok;
  {
    auto texts = locked(*text_files);
    if (!texts) return fail(std::move(texts.error()));
    if ((*texts)->erase(*key) > 0) return {};
  }
  {
    auto bytes = locked(*byte_files);
    if (!bytes) return fail(std::move(bytes.error()));
    if ((*bytes)->erase(*key) > 0) return {};
  }
  const std::string prefix = directory_prefix(*key);
  bool below = false;
  bool explicit_dir = false;
  {
    auto texts = locked(*text_files);
    if (!texts) return fail(std::move(texts.error()));
    below = any_key_below(**texts, prefix);
  }
  if (!below) {
    auto bytes = locked(*byte_files);
    if (!bytes) return fail(std::move(bytes.error()));
    below = any_key_below(**bytes, prefix);
  }
  {
    auto dirs = locked(*directories);
    if (!dirs) return fail(std::move(dirs.error()));
    below = below || any_key_below(**dirs, prefix);
    explicit_dir = (*dirs)->contains(*key);
  }
  if (!explicit_dir && !below) return fail(EnvironmentError::not_found(std::string(requested)));
  if (!recursive && below) return invalid(fmt::format("directory is not empty: {}", *key));
  {
    auto texts = locked(*text_files);
    if (!texts) return fail(std::move(texts.error()));
    erase_tree(**texts, *key, prefix);
  }
  {
    auto bytes = locked(*byte_files);
    if (!bytes) return fail(std::move(bytes.error()));
    erase_tree(**bytes, *key, prefix);
  }
  auto dirs = locked(*directories);
  if (!dirs) return fail(std::move(dirs.error()));
  erase_tree(**dirs, *key, prefix);
  return {};
}

namespace {

// Source and destination keys of a copy or move, refused before any step when one lies within the
// other: replacing the destination would delete the source, or the copy would land in itself.
EnvironmentResult<std::pair<std::string, std::string>> copy_keys(std::string_view source,
                                                                 std::string_view destination) {
  auto s = key_of(source);
  if (!s) return fail(std::move(s.error()));
  auto d = key_of(destination);
  if (!d) return fail(std::move(d.error()));
  if (*s != *d) {
    if (lies_inside(*s, *d)) return invalid("destination must not contain the source");
    if (lies_inside(*d, *s)) return invalid("destination must not lie inside the source");
  }
  return std::make_pair(std::move(*s), std::move(*d));
}

}  // namespace

EnvironmentResult<void> VirtualEnvironmentProvider::copy_path_now(std::string_view source,
                                                                  std::string_view destination, bool overwrite) const {
  auto keys = copy_keys(source, destination);
  if (!keys) return fail(std::move(keys.error()));
  const auto& [s, d] = *keys;
  if (auto ok = check(s, AccessMode::read); !ok) return ok;
  if (auto ok = check(d, AccessMode::write); !ok) return ok;
  if (auto ok = ensure_virtual_destination(s, d, overwrite); !ok) return ok;
  if (overwrite) {
    auto exists = path_exists_unchecked(d);
    if (!exists) return fail(std::move(exists.error()));
    if (*exists) {
      if (auto ok = delete_path_now(d, true); !ok) return ok;
    }
  }
  // A file: copied under the destination key, in its own kind.
  for (bool text : {true, false}) {
    auto& from = text ? text_files : byte_files;
    auto& other = text ? byte_files : text_files;
    std::optional<std::string> content;
    {
      auto map = locked(*from);
      if (!map) return fail(std::move(map.error()));
      if (auto it = (*map)->find(s); it != (*map)->end()) content = it->second;
    }
    if (!content) continue;
    {
      auto map = locked(*from);
      if (!map) return fail(std::move(map.error()));
      (**map)[d] = std::move(*content);
    }
    auto map = locked(*other);
    if (!map) return fail(std::move(map.error()));
    (*map)->erase(d);
    return {};
  }
  // A directory: every key below it rebased.
  const std::string prefix = directory_prefix(s);
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<std::pair<std::string, std::string>> bytes;
  std::vector<std::string> dirs;
  {
    auto map = locked(*text_files);
    if (!map) return fail(std::move(map.error()));
    for_keys_below(**map, prefix, [&](const auto& entry) { texts.push_back(entry); });
  }
  {
    auto map = locked(*byte_files);
    if (!map) return fail(std::move(map.error()));
    for_keys_below(**map, prefix, [&](const auto& entry) { bytes.push_back(entry); });
  }
  {
    auto set = locked(*directories);
    if (!set) return fail(std::move(set.error()));
    if ((*set)->contains(s)) dirs.push_back(s);
    for_keys_below(**set, prefix, [&](const std::string& key) { dirs.push_back(key); });
  }
  if (texts.empty() && bytes.empty() && dirs.empty()) return fail(EnvironmentError::not_found(s));
  for (const auto& key : dirs) {
    auto set = locked(*directories);
    if (!set) return fail(std::move(set.error()));
    (*set)->insert(path::replace_logical_prefix(key, s, d));
  }
  for (auto& [key, content] : texts) {
    auto map = locked(*text_files);
    if (!map) return fail(std::move(map.error()));
    (**map)[path::replace_logical_prefix(key, s, d)] = std::move(content);
  }
  for (auto& [key, content] : bytes) {
    auto map = locked(*byte_files);
    if (!map) return fail(std::move(map.error()));
    (**map)[path::replace_logical_prefix(key, s, d)] = std::move(content);
  }
  return {};
}

EnvironmentResult<void> VirtualEnvironmentProvider::move_path_now(std::string_view source,
                                                                  std::string_view destination, bool overwrite) const {
  auto keys = copy_keys(source, destination);
  if (!keys) return fail(std::move(keys.error()));
  const auto& [s, d] = *keys;
  if (auto ok = check(s, AccessMode::write); !ok) return ok;
  if (auto ok = check(d, AccessMode::write); !ok) return ok;
  if (auto ok = ensure_virtual_destination(s, d, overwrite); !ok) return ok;
  if (auto ok = copy_path_now(s, d, overwrite); !ok) return ok;
  return delete_path_now(s, true);
}

EnvironmentResult<std::string> VirtualEnvironmentProvider::write_scratch_file_now(std::string_view filename,
                                                                                  std::string content) const {
  auto name = path::normalize_scratch_filename(filename);
  if (!name) return name;
  const std::string relative = scratch_namespace_ ? path::join_logical_path(*scratch_namespace_, *name) : *name;
  std::string p = std::string(kLogicalScratchDir) + "/" + relative;
  {
    auto bytes = locked(*byte_files);
    if (!bytes) return fail(std::move(bytes.error()));
    (**bytes)[p] = std::move(content);
  }
  auto texts = locked(*text_files);
  if (!texts) return fail(std::move(texts.error()));
  (*texts)->erase(p);
  return p;
}

EnvironmentResult<FileStat> VirtualEnvironmentProvider::stat_now(std::string_view requested) const {
  auto key = key_of(requested);
  if (!key) return fail(std::move(key.error()));
  if (auto ok = check(*key, AccessMode::read); !ok) return fail(std::move(ok.error()));
  {
    auto texts = locked(*text_files);
    if (!texts) return fail(std::move(texts.error()));
    if (auto it = (*texts)->find(*key); it != (*texts)->end()) {
      return FileStat{.size = it->second.size(), .is_file = true, .is_dir = false};
    }
  }
  {
    auto bytes = locked(*byte_files);
    if (!bytes) return fail(std::move(bytes.error()));
    if (auto it = (*bytes)->find(*key); it != (*bytes)->end()) {
      return FileStat{.size = it->second.size(), .is_file = true, .is_dir = false};
    }
  }
  auto exists = path_exists_unchecked(*key);
  if (!exists) return fail(std::move(exists.error()));
  if (*exists) return FileStat{.size = 0, .is_file = false, .is_dir = true};
  return fail(EnvironmentError::not_found(std::string(requested)));
}

EnvironmentResult<EnvironmentState> VirtualEnvironmentProvider::export_state_now() const {
  EnvironmentState state;
  state.provider_id = id_;
  auto texts = locked(*text_files);
  if (!texts) return fail(std::move(texts.error()));
  auto list = locked(*resources);
  if (!list) return fail(std::move(list.error()));
  auto running = locked(*processes);
  if (!running) return fail(std::move(running.error()));
  state.files = **texts;
  state.resources = **list;
  for (const auto& [process_id, snapshot] : **running) state.processes.push_back(snapshot);
  state.metadata = {{"provider_kind", "virtual"}};
  return state;
}


// The asynchronous operations complete at once.
EnvironmentTask<std::string> VirtualEnvironmentProvider::read_text(std::string p) { co_return read_text_now(p); }
EnvironmentTask<std::string> VirtualEnvironmentProvider::read_bytes(std::string p, std::uint64_t offset,
                                                                    std::optional<std::uint64_t> length) {
  co_return read_bytes_now(p, offset, length);
}
EnvironmentTask<void> VirtualEnvironmentProvider::write_text(std::string p, std::string content) {
  co_return write_text_now(p, std::move(content));
}
EnvironmentTask<void> VirtualEnvironmentProvider::create_dir(std::string p, bool parents) {
  co_return create_dir_now(p, parents);
}
EnvironmentTask<void> VirtualEnvironmentProvider::delete_path(std::string p, bool recursive) {
  co_return delete_path_now(p, recursive);
}
EnvironmentTask<void> VirtualEnvironmentProvider::move_path(std::string src, std::string dst, bool overwrite) {
  co_return move_path_now(src, dst, overwrite);
}
EnvironmentTask<void> VirtualEnvironmentProvider::copy_path(std::string src, std::string dst, bool overwrite) {
  co_return copy_path_now(src, dst, overwrite);
}
EnvironmentTask<std::string> VirtualEnvironmentProvider::write_scratch_file(std::string filename, std::string content) {
  co_return write_scratch_file_now(filename, std::move(content));
}
EnvironmentTask<FileStat> VirtualEnvironmentProvider::stat(std::string p) { co_return stat_now(p); }
EnvironmentTask<EnvironmentState> VirtualEnvironmentProvider::export_state() { co_return export_state_now(); }

std::shared_ptr<ProcessShellProvider> VirtualEnvironmentProvider::process_shell_provider(
    std::shared_ptr<EnvironmentProvider> self) {
  return std::static_pointer_cast<VirtualEnvironmentProvider>(std::move(self));
}

}  // namespace quorvantis::environment
