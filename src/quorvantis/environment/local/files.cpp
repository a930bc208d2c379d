// The local provider's file operations. Each copies the provider record and runs on the blocking
// pool; every path comes from a resolver and every call goes through the confined primitives, so a
// link swapped in after the checks is met as an error, never followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "quorvantis/base/descriptor_io.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/environment/blocking.hpp"
#include "quorvantis/environment/local/files.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/path.hpp"

namespace quorvantis::environment {

namespace fs = std::filesystem;
using local_io::ConfinedPath;
using local_io::Fd;

namespace {

constexpr mode_t kDirMode = 0777;
constexpr mode_t kFileMode = 0666;

// A host failure on `shown`; a link or escape met on the way is a refusal of the request.
std::unexpected<EnvironmentError> io_fail(const fs::path& shown, int error, std::string_view requested) {
  if (local_io::is_confinement_error(error)) return fail(EnvironmentError::access_denied(std::string(requested)));
  return fail(local_io::map_io_error(shown, error));
}

// The components of a host path, "." and empty parts dropped.
std::vector<std::string> parts_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const auto& text = part.native();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

bool lies_within(const fs::path& inner, const fs::path& outer) {
  const auto a = parts_of(inner);
  const auto b = parts_of(outer);
  return b.size() <= a.size() && std::equal(b.begin(), b.end(), a.begin());
}

ConfinedPath parent_of(const ConfinedPath& path) {
  ConfinedPath out = path;
  if (!out.names.empty()) out.names.pop_back();
  return out;
}

// Opens a file for reading without blocking on a FIFO or device, and refuses anything that is not
// a regular file; a directory keeps the host's own read error.
EnvironmentResult<Fd> open_regular_for_read(const LocalEnvironmentProvider& provider, const fs::path& p,
                                            std::string_view requested) {
  auto where = provider.confined(p, requested);
  if (!where) return fail(std::move(where.error()));
  auto fd = local_io::open_confined(*where, O_RDONLY | O_NONBLOCK);
  if (!fd) return io_fail(p, fd.error(), requested);
  struct stat status {};
  if (::fstat(fd->get(), &status) != 0) return io_fail(p, errno, requested);
  if (S_ISDIR(status.st_mode)) return fail(local_io::map_io_error(p, EISDIR));
  if (!S_ISREG(status.st_mode)) {
    return fail(EnvironmentError::provider_failed(fmt::format("not a regular file: {}", path::display_local_path(p))));
  }
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return std::move(*fd);
}

// The status of a resolved path, following no link (links were resolved before).
std::expected<struct stat, int> status_of(const ConfinedPath& where) {
  auto fd = local_io::open_confined(where, O_PATH);
  if (!fd) return base::forward_error(fd);
  struct stat status {};
  if (::fstat(fd->get(), &status) != 0) return std::unexpected(errno);
  return status;
}

// The status of the entry itself: a final link is reported as the link.
std::expected<struct stat, int> entry_status_of(const ConfinedPath& where) {
  auto parent = local_io::open_confined_parent(where);
  if (!parent) return base::forward_error(parent);
  struct stat status {};
  if (::fstatat(parent->first.get(), parent->second.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno);
  }
  return status;
}

// Copies the bytes and permission bits of `from` into a new or truncated `name` inside `dir`.
int copy_file_into(int from, int dir, const char* name, mode_t permissions) {
  Fd to(::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!to) return errno;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    if (const int error = base::write_all(to.get(), std::string_view(buffer, static_cast<std::size_t>(n)));
        error != 0) {
      return error;
    }
  }
  if (::fchmod(to.get(), permissions & 07777) != 0) return errno;
  return 0;
}

EnvironmentResult<void> copy_dir_at(int source, const fs::path& source_path, int target, const fs::path& target_path);

// A file with other hard links may share its content with a name outside the roots: the new content
// goes into a fresh file beside it, renamed over the name, so every other link keeps the old content.
int replace_linked_file(const ConfinedPath& where, mode_t mode, std::string_view content) {
  static std::atomic<std::uint64_t> counter{0};
  auto parent = local_io::open_confined_parent(where);
  if (!parent) return parent.error();
  const int dir = parent->first.get();
  const std::string& name = parent->second;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temporary = fmt::format(".{}.{}-{}.tmp", name, ::getpid(), counter.fetch_add(1));
    Fd to(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to) {
      if (errno == EEXIST) continue;
      return errno;
    }
    int error = base::write_all(to.get(), content);
    if (error == 0 && ::fchmod(to.get(), mode & 07777) != 0) error = errno;
    if (error == 0 && ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) error = errno;
    if (error != 0) ::unlinkat(dir, temporary.c_str(), 0);
    return error;
  }
  return EEXIST;
}

}  // namespace

namespace local_io {

EnvironmentResult<void> prepare_local_destination(const LocalEnvironmentProvider& provider, const fs::path& d,
                                                  bool overwrite, std::string_view requested) {
  auto where = provider.confined(d, requested);
  if (!where) return fail(std::move(where.error()));
  if (auto existing = status_of(*where)) {
    if (!overwrite) return invalid(fmt::format("destination already exists: {}", path::display_local_path(d)));
    auto parent = local_io::open_confined_parent(*where);
    if (!parent) return io_fail(d, parent.error(), requested);
    const int error = S_ISDIR(existing->st_mode) ? local_io::remove_tree_at(parent->first.get(), parent->second.c_str())
                                                 : (::unlinkat(parent->first.get(), parent->second.c_str(), 0) == 0 ? 0 : errno);
    if (error != 0) return io_fail(d, error, requested);
  }
  const ConfinedPath parent = parent_of(*where);
  if (const int error = local_io::mkdirs_confined(parent, kDirMode); error != 0) {
    return io_fail(parent.full(), error, requested);
  }
  return {};
}

EnvironmentResult<void> copy_local_dir(const LocalEnvironmentProvider& provider, const fs::path& s, const fs::path& d,
                                       std::string_view requested) {
  auto from = provider.confined(s, requested);
  if (!from) return fail(std::move(from.error()));
  auto to = provider.confined(d, requested);
  if (!to) return fail(std::move(to.error()));
  if (const int error = local_io::mkdirs_confined(*to, kDirMode); error != 0) return io_fail(d, error, requested);
  auto target = local_io::open_confined(*to, O_RDONLY | O_DIRECTORY);
  if (!target) return io_fail(d, target.error(), requested);
  auto source = local_io::open_confined(*from, O_RDONLY | O_DIRECTORY);
  if (!source) return io_fail(s, source.error(), requested);
  return copy_dir_at(source->get(), s, target->get(), d);
}

}  // namespace local_io

namespace {

EnvironmentResult<void> copy_dir_at(int source, const fs::path& source_path, int target, const fs::path& target_path) {
  const int listing = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return fail(local_io::map_io_error(source_path, errno));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), &::closedir);
  if (!dir) {
    const int error = errno;
    ::close(listing);
    return fail(local_io::map_io_error(source_path, error));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(EnvironmentError::provider_failed(local_io::os_error_text(errno)));
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat status {};
    if (::fstatat(source, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(EnvironmentError::provider_failed(local_io::os_error_text(errno)));
    }
    const fs::path entry_path = source_path / name;
    if (S_ISREG(status.st_mode)) {
      Fd from(::openat(source, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
      if (!from) return fail(local_io::map_io_error(entry_path, errno));
      if (const int error = copy_file_into(from.get(), target, name, status.st_mode); error != 0) {
        return fail(local_io::map_io_error(entry_path, error));
      }
    } else if (S_ISDIR(status.st_mode)) {
      const fs::path target_entry = target_path / name;
      if (::mkdirat(target, name, kDirMode) != 0 && errno != EEXIST) {
        return fail(local_io::map_io_error(target_entry, errno));
      }
      Fd sub_target(::openat(target, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub_target) return fail(local_io::map_io_error(target_entry, errno));
      Fd sub_source(::openat(source, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub_source) return fail(local_io::map_io_error(entry_path, errno));
      if (auto ok = copy_dir_at(sub_source.get(), entry_path, sub_target.get(), target_entry); !ok) return ok;
    }
    // Links and special files are skipped: neither followed nor recreated.
  }
  return {};
}

// Refuses a copy or move where one path, as acted on, lies within the other: replacing the
// destination would delete the source, or the copy would recurse into itself.
EnvironmentResult<void> check_distinct(const fs::path& s, const fs::path& d, const LocalEnvironmentProvider& provider,
                                       std::string_view root_message) {
  if (provider.is_exact_allowed_root(s)) return invalid(std::string(root_message));
  if (provider.is_exact_allowed_root(d)) return invalid("destination must not be an allowed environment root");
  if (parts_of(s) == parts_of(d)) return invalid("source and destination must differ");
  if (lies_within(s, d)) return invalid("destination must not contain the source");
  if (lies_within(d, s)) return invalid("destination must not lie inside the source");
  return {};
}

EnvironmentResult<std::string> read_text_body(const LocalEnvironmentProvider& self, const std::string& requested) {
  auto p = self.resolve_provider_path(requested, AccessMode::read);
  if (!p) return fail(std::move(p.error()));
  auto fd = open_regular_for_read(self, *p, requested);
  if (!fd) return fail(std::move(fd.error()));
  auto bytes = local_io::read_up_to(fd->get(), self.max_read_bytes + 1);
  if (!bytes) return fail(local_io::map_io_error(*p, bytes.error()));
  if (bytes->size() > self.max_read_bytes) {
    return invalid(fmt::format("file read exceeds configured {} byte limit; request a bounded byte range",
                               self.max_read_bytes));
  }
  if (auto error = base::utf8_strict_error(*bytes)) return fail(EnvironmentError::provider_failed(std::move(*error)));
  return std::move(*bytes);
}

EnvironmentResult<std::string> read_bytes_body(const LocalEnvironmentProvider& self, const std::string& requested,
                                               std::uint64_t offset, std::optional<std::uint64_t> length) {
  auto p = self.resolve_provider_path(requested, AccessMode::read);
  if (!p) return fail(std::move(p.error()));
  auto fd = open_regular_for_read(self, *p, requested);
  if (!fd) return fail(std::move(fd.error()));
  if (length && *length > self.max_read_bytes) {
    return invalid(fmt::format("requested file read exceeds configured {} byte limit", self.max_read_bytes));
  }
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(local_io::map_io_error(*p, EINVAL));
  }
  if (::lseek(fd->get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(local_io::map_io_error(*p, errno));
  auto bytes = local_io::read_up_to(fd->get(), length ? *length : self.max_read_bytes + 1);
  if (!bytes) return fail(local_io::map_io_error(*p, bytes.error()));
  if (!length && bytes->size() > self.max_read_bytes) {
    return invalid(
        fmt::format("file read exceeds configured {} byte limit; request a bounded range", self.max_read_bytes));
  }
  return std::move(*bytes);
}

EnvironmentResult<void> write_file(const LocalEnvironmentProvider& self, const fs::path& p, std::string_view content,
                                   std::string_view requested, bool parent_error_names_path) {
  auto where = self.confined(p, requested);
  if (!where) return fail(std::move(where.error()));
  const ConfinedPath parent = parent_of(*where);
  if (const int error = local_io::mkdirs_confined(parent, kDirMode); error != 0) {
    if (local_io::is_confinement_error(error) || parent_error_names_path) return io_fail(parent.full(), error, requested);
    return fail(EnvironmentError::provider_failed(local_io::os_error_text(error)));
  }
  // Opened without truncating, so a file that must not be written in place is still untouched.
  auto fd = local_io::open_confined(*where, O_WRONLY | O_CREAT, kFileMode);
  if (!fd) return io_fail(p, fd.error(), requested);
  struct stat status {};
  if (::fstat(fd->get(), &status) != 0) return io_fail(p, errno, requested);
  if (status.st_nlink > 1) {
    if (const int error = replace_linked_file(*where, status.st_mode, content); error != 0) {
      return io_fail(p, error, requested);
    }
    return {};
  }
  if (::ftruncate(fd->get(), 0) != 0) return io_fail(p, errno, requested);
  if (const int error = base::write_all(fd->get(), content); error != 0) return io_fail(p, error, requested);
  return {};
}

EnvironmentResult<void> write_text_body(const LocalEnvironmentProvider& self, const std::string& requested,
                                        const std::string& content) {
  auto p = self.resolve_provider_path(requested, AccessMode::write);
  if (!p) return fail(std::move(p.error()));
  return write_file(self, *p, content, requested, false);
}

EnvironmentResult<void> create_dir_body(const LocalEnvironmentProvider& self, const std::string& requested,
                                        bool parents) {
  auto p = self.resolve_provider_path(requested, AccessMode::write);
  if (!p) return fail(std::move(p.error()));
  struct stat status {};
  if (self.is_exact_allowed_root(*p) && ::stat(p->c_str(), &status) == 0) return {};
  auto where = self.confined(*p, requested);
  if (!where) return fail(std::move(where.error()));
  const int error = parents ? local_io::mkdirs_confined(*where, kDirMode) : local_io::mkdir_confined(*where, kDirMode);
  if (error != 0) return io_fail(*p, error, requested);
  return {};
}

EnvironmentResult<void> delete_path_body(const LocalEnvironmentProvider& self, const std::string& requested,
                                         bool recursive) {
  auto e = self.resolve_provider_entry_path(requested);
  if (!e) return fail(std::move(e.error()));
  if (self.is_exact_allowed_root(*e)) return invalid("refusing to delete an allowed environment root");
  auto where = self.confined(*e, requested);
  if (!where) return fail(std::move(where.error()));
  auto status = entry_status_of(*where);
  if (!status) return io_fail(*e, status.error(), requested);
  auto parent = local_io::open_confined_parent(*where);
  if (!parent) return io_fail(*e, parent.error(), requested);
  int error = 0;
  if (S_ISDIR(status->st_mode)) {
    error = recursive ? local_io::remove_tree_at(parent->first.get(), parent->second.c_str())
                      : (::unlinkat(parent->first.get(), parent->second.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno);
  } else {
    error = ::unlinkat(parent->first.get(), parent->second.c_str(), 0) == 0 ? 0 : errno;
  }
  if (error != 0) return io_fail(*e, error, requested);
  return {};
}

EnvironmentResult<void> copy_path_body(const LocalEnvironmentProvider& self, const std::string& source,
                                       const std::string& destination, bool overwrite) {
  auto s = self.resolve_provider_path(source, AccessMode::read);
  if (!s) return fail(std::move(s.error()));
  auto d = self.resolve_provider_path(destination, AccessMode::write);
  if (!d) return fail(std::move(d.error()));
  if (auto ok = check_distinct(*s, *d, self, "refusing to copy an allowed environment root"); !ok) return ok;
  auto from = self.confined(*s, source);
  if (!from) return fail(std::move(from.error()));
  auto status = status_of(*from);
  if (!status) return io_fail(*s, status.error(), source);
  if (auto ok = local_io::prepare_local_destination(self, *d, overwrite, destination); !ok) return ok;
  if (S_ISDIR(status->st_mode)) return local_io::copy_local_dir(self, *s, *d, source);
  auto in = open_regular_for_read(self, *s, source);
  if (!in) return fail(std::move(in.error()));
  auto to = self.confined(*d, destination);
  if (!to) return fail(std::move(to.error()));
  auto parent = local_io::open_confined_parent(*to);
  if (!parent) return io_fail(*s, parent.error(), destination);
  if (const int error = copy_file_into(in->get(), parent->first.get(), parent->second.c_str(), status->st_mode);
      error != 0) {
    return io_fail(*s, error, destination);
  }
  return {};
}

EnvironmentResult<void> move_path_body(const LocalEnvironmentProvider& self, const std::string& source,
                                       const std::string& destination, bool overwrite) {
  auto s = self.resolve_provider_entry_path(source);
  if (!s) return fail(std::move(s.error()));
  auto d = self.resolve_provider_path(destination, AccessMode::write);
  if (!d) return fail(std::move(d.error()));
  if (auto ok = check_distinct(*s, *d, self, "refusing to move an allowed environment root"); !ok) return ok;
  auto from = self.confined(*s, source);
  if (!from) return fail(std::move(from.error()));
  if (auto status = entry_status_of(*from); !status) return io_fail(*s, status.error(), source);
  if (auto ok = local_io::prepare_local_destination(self, *d, overwrite, destination); !ok) return ok;
  auto to = self.confined(*d, destination);
  if (!to) return fail(std::move(to.error()));
  if (const int error = local_io::rename_confined(*from, *to, 0); error != 0) return io_fail(*s, error, source);
  return {};
}

EnvironmentResult<std::string> write_scratch_body(const LocalEnvironmentProvider& self, const std::string& name,
                                                  const std::string& content) {
  auto r = self.scratch_file_relative_path(name);
  if (!r) return fail(std::move(r.error()));
  auto p = self.resolve_scratch_relative_path(*r, AccessMode::write);
  if (!p) return fail(std::move(p.error()));
  const std::string shown = path::display_local_path(*p);
  auto where = self.confined(*p, shown);
  if (!where) return fail(std::move(where.error()));
  const ConfinedPath parent = parent_of(*where);
  if (const int error = local_io::mkdirs_confined(parent, kDirMode); error != 0) {
    return io_fail(parent.full(), error, shown);
  }
  // Resolved again, so the directories just created are checked for links too.
  p = self.resolve_scratch_relative_path(*r, AccessMode::write);
  if (!p) return fail(std::move(p.error()));
  if (auto ok = write_file(self, *p, content, path::display_local_path(*p), true); !ok) {
    return fail(std::move(ok.error()));
  }
  return path::display_local_path(*p);
}

EnvironmentResult<FileStat> stat_body(const LocalEnvironmentProvider& self, const std::string& requested) {
  auto p = self.resolve_provider_path(requested, AccessMode::read);
  if (!p) return fail(std::move(p.error()));
  auto where = self.confined(*p, requested);
  if (!where) return fail(std::move(where.error()));
  auto status = status_of(*where);
  if (!status) return io_fail(*p, status.error(), requested);
  FileStat out;
  out.is_file = S_ISREG(status->st_mode);
  out.is_dir = S_ISDIR(status->st_mode);
  out.size = out.is_file ? static_cast<std::uint64_t>(status->st_size) : 0;
  if (status->st_mtim.tv_sec >= 0) out.modified_unix_seconds = static_cast<std::uint64_t>(status->st_mtim.tv_sec);
  return out;
}

}  // namespace

EnvironmentTask<std::string> LocalEnvironmentProvider::read_text(std::string path) {
  // A named body: g++ 12 destroys a lambda temporary in a co_await twice.
  auto body = [self = *this, path = std::move(path)] { return read_text_body(self, path); };
  co_return co_await blocking::run(std::move(body));
}

EnvironmentTask<std::string> LocalEnvironmentProvider::read_bytes(std::string path, std::uint64_t offset,
                                                                  std::optional<std::uint64_t> length) {
  // A named body: g++ 12 destroys a lambda temporary in a co_await twice.
  auto body = [self = *this, path = std::move(path), offset, length] { return read_bytes_body(self, path, offset, length); };
  co_return co_await blocking::run(std::move(body));
}

EnvironmentTask<void> LocalEnvironmentProvider::write_text(std::string path, std::string content) {
  // A named body: g++ 12 destroys a lambda temporary in a co_await twice.
  auto body = [self = *this, path = std::move(path), content = std::move(content)] {
    return write_text_body(self, path, content);
  };
  co_return co_await blocking::run(std::move(body));
}

EnvironmentTask<void> LocalEnvironmentProvider::create_dir(std::string path, bool parents) {
  // A named body: g++ 12 destroys a lambda temporary in a co_await twice.
  auto body = [self = *this, path = std::move(path), parents] { return create_dir_body(self, path, parents); };
  co_return co_await blocking::run(std::move(body));
}

EnvironmentTask<void> LocalEnvironmentProvider::delete_path(std::string path, bool recursive) {
  // A named body: g++ 12 destroys a lambda temporary in a co_await twice.
  auto body = [self = *this, path = std::move(path), recursive] { return delete_path_body(self, path, recursive); };
  co_return co_await blocking::run(std::move(body));
}

EnvironmentTask<void> LocalEnvironmentProvider::move_path(std::string src, std::string dst, bool overwrite) {
  // A named body: g++ 12 destroys a lambda temporary in a co_await twice.
  auto body = [self = *this, src = std::move(src), dst = std::move(dst), overwrite] {
    return move_path_body(self, src, dst, overwrite);
  };
  co_return co_await blocking::run(std::move(body));
}

EnvironmentTask<void> LocalEnvironmentProvider::copy_path(std::string src, std::string dst, bool overwrite) {
  // A named body: g++ 12 destroys a lambda temporary in a co_await twice.
  auto body = [self = *this, src = std::move(src), dst = std::move(dst), overwrite] {
    return copy_path_body(self, src, dst, overwrite);
  };
  co_return co_await blocking::run(std::move(body));
}

EnvironmentTask<std::string> LocalEnvironmentProvider::write_scratch_file(std::string filename, std::string content) {
  // A named body: g++ 12 destroys a lambda temporary in a co_await twice.
  auto body = [self = *this, filename = std::move(filename), content = std::move(content)] {
    return write_scratch_body(self, filename, content);
  };
  co_return co_await blocking::run(std::move(body));
}

EnvironmentTask<FileStat> LocalEnvironmentProvider::stat(std::string path) {
  // A named body: g++ 12 destroys a lambda temporary in a co_await twice.
  auto body = [self = *this, path = std::move(path)] { return stat_body(self, path); };
  co_return co_await blocking::run(std::move(body));
}

}  // namespace quorvantis::environment
