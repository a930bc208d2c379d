#pragma once
// The auth file: where it lives, its exclusive lock on a sibling lock file, and its atomic
// replacement through a private temporary sibling. Every operation blocks the calling thread on
// file input and output; asynchronous callers run them on the blocking pool.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorvantis/oauth/error.hpp"
#include "quorvantis/oauth/records.hpp"

namespace quorvantis::oauth {

inline constexpr std::string_view kAuthFileEnv = "QUORVANTIS_OAUTH_AUTH_FILE";

// ".quorvantis" in $HOME, or in the current directory when HOME is not set.
std::filesystem::path default_auth_dir();
// $QUORVANTIS_OAUTH_AUTH_FILE as given, else "auth.json" in `default_auth_dir()`.
std::filesystem::path default_auth_path();

// `path` with the extension of its file name replaced (or added): "auth.json" and "json.tmp" give
// "auth.json.tmp". A dot-file's leading dot starts no extension.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);
// The lock file of an auth file: its extension followed by ".lock" (auth.json.lock), or "lock"
// when the name has none or one that is not UTF-8 (auth.lock).
std::filesystem::path lock_path_for(const std::filesystem::path& path);

// Owner read and write only; a failure is ignored.
void set_file_private(const std::filesystem::path& path);

// An exclusive whole-file lock (flock, which excludes other open handles of this process too),
// held until `unlock` or destruction.
class FileLock {
 public:
  // Creates the lock file and its directory when missing; waits while another holder has it.
  static std::expected<FileLock, OAuthError> acquire(const std::filesystem::path& lock_path);

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() { unlock(); }

  // Releases the lock and closes the file; a failure to unlock is ignored (closing releases it).
  void unlock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

class OAuthStore {
 public:
  explicit OAuthStore(std::filesystem::path path);
  static OAuthStore default_store();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& lock_path() const { return lock_path_; }
  // The temporary sibling a save writes first: the path with the extension "json.tmp".
  std::filesystem::path temporary_path() const { return with_extension(path_, "json.tmp"); }

  // The whole file, read under the lock. No file reads as an empty one (version 1).
  std::expected<AuthFile, OAuthError> load() const;
  // The caller holds the lock.
  std::expected<AuthFile, OAuthError> load_unlocked() const;
  std::expected<void, OAuthError> save_unlocked(const AuthFile& file) const;

  std::expected<std::optional<OAuthProviderRecord>, OAuthError> get_provider(std::string_view name) const;
  // Inserts or replaces one provider's record, keeping the others, under the lock.
  std::expected<void, OAuthError> set_provider(const std::string& name, OAuthProviderRecord record) const;

  // Creates the auth file's directory and makes it private: the first step of `load` and
  // `set_provider`.
  std::expected<void, OAuthError> prepare_directory() const;

 private:
  std::filesystem::path path_;
  std::filesystem::path lock_path_;
};

}  // namespace quorvantis::oauth
