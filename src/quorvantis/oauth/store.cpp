#include "quorvantis/oauth/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "quorvantis/base/descriptor_io.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"

namespace quorvantis::oauth {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Creates the parent directory of `path` and its missing ancestors.
std::expected<void, OAuthError> create_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return std::unexpected(io_error(parent, error));
  return {};
}

// The file name split at its extension's dot, as `with_extension` sees it.
std::pair<std::string, std::optional<std::string>> split_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::expected<void, OAuthError> write_all(int fd, std::string_view text, const fs::path& path) {
  if (const int error = base::write_all(fd, text); error != 0) {
    return std::unexpected(io_error(path, std::error_code(error, std::generic_category())));
  }
  return {};
}

}  // namespace

fs::path default_auth_dir() {
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : ".") / ".quorvantis";
}

fs::path default_auth_path() {
  if (const char* file = std::getenv(std::string(kAuthFileEnv).c_str())) return fs::path(file);
  return default_auth_dir() / "auth.json";
}

fs::path with_extension(const fs::path& path, std::string_view extension) {
  const std::string name = path.filename().string();
  if (name.empty()) return path;
  auto [stem, old] = split_extension(name);
  (void)old;
  std::string next = stem;
  if (!extension.empty()) {
    next += '.';
    next += extension;
  }
  return path.parent_path() / next;
}

fs::path lock_path_for(const fs::path& path) {
  const auto [stem, extension] = split_extension(path.filename().string());
  (void)stem;
  if (extension && base::utf8_valid(*extension)) return with_extension(path, *extension + ".lock");
  return with_extension(path, "lock");
}

void set_file_private(const fs::path& path) { (void)::chmod(path.c_str(), 0600); }

std::expected<FileLock, OAuthError> FileLock::acquire(const fs::path& lock_path) {
  if (auto created = create_parent(lock_path); !created) return base::forward_error(std::move(created));
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error(lock_path, last_error()));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const auto error = last_error();
    ::close(fd);
    return std::unexpected(io_error(lock_path, error));
  }
  return FileLock(fd);
}

void FileLock::unlock() {
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

OAuthStore::OAuthStore(fs::path path) : path_(std::move(path)), lock_path_(lock_path_for(path_)) {}

OAuthStore OAuthStore::default_store() { return OAuthStore(default_auth_path()); }

std::expected<void, OAuthError> OAuthStore::prepare_directory() const {
  if (auto created = create_parent(path_); !created) return created;
  const fs::path parent = path_.parent_path();
  if (!parent.empty()) (void)::chmod(parent.c_str(), 0700);
  return {};
}

std::expected<AuthFile, OAuthError> OAuthStore::load_unlocked() const {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    // Only a missing file reads as empty: any other failure must not let the next save drop the
    // providers it could not see.
    if (errno == ENOENT) return AuthFile{};
    return std::unexpected(io_error(path_, last_error()));
  }
  set_file_private(path_);
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(path_, last_error()));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(io_error(path_, error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!base::utf8_valid(text)) return std::unexpected(io_error(path_, std::make_error_code(std::errc::illegal_byte_sequence)));
  return parse_auth_file(text);
}

std::expected<void, OAuthError> OAuthStore::save_unlocked(const AuthFile& file) const {
  const fs::path temporary = temporary_path();
  // A temporary left by an interrupted save may not be private: never write into it.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error(temporary, last_error()));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error(temporary, last_error()));
  const auto fail = [&](std::error_code error) {
    ::close(fd);
    (void)::unlink(temporary.c_str());
    return std::unexpected(io_error(temporary, error));
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(last_error());
  if ((info.st_mode & 077) != 0 || info.st_uid != ::geteuid()) {
    return fail(std::make_error_code(std::errc::permission_denied));
  }
  if (auto written = write_all(fd, auth_file_text(file), temporary); !written) return fail(written.error().error_code());
  if (::fsync(fd) != 0) return fail(last_error());
  if (::close(fd) != 0) {
    const auto error = last_error();
    (void)::unlink(temporary.c_str());
    return std::unexpected(io_error(temporary, error));
  }
  if (::rename(temporary.c_str(), path_.c_str()) != 0) return std::unexpected(io_error(path_, last_error()));
  set_file_private(path_);
  return {};
}

std::expected<AuthFile, OAuthError> OAuthStore::load() const {
  if (auto prepared = prepare_directory(); !prepared) return base::forward_error(std::move(prepared));
  auto lock = FileLock::acquire(lock_path_);
  if (!lock) return base::forward_error(std::move(lock));
  return load_unlocked();
}

std::expected<std::optional<OAuthProviderRecord>, OAuthError> OAuthStore::get_provider(std::string_view name) const {
  auto file = load();
  if (!file) return base::forward_error(std::move(file));
  const auto it = file->providers.find(std::string(name));
  if (it == file->providers.end()) return std::nullopt;
  return std::move(it->second);
}

std::expected<void, OAuthError> OAuthStore::set_provider(const std::string& name, OAuthProviderRecord record) const {
  if (auto prepared = prepare_directory(); !prepared) return prepared;
  auto lock = FileLock::acquire(lock_path_);
  if (!lock) return base::forward_error(std::move(lock));
  auto file = load_unlocked();
  if (!file) return base::forward_error(std::move(file));
  file->providers.insert_or_assign(name, std::move(record));
  return save_unlocked(*file);
}

}  // namespace quorvantis::oauth
