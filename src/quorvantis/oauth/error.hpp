#pragma once
// The error of every OAuth operation: the auth file, its lock, token claims and the token refresh.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "quorvantis/base/json.hpp"

namespace quorvantis::oauth {

class OAuthError {
 public:
  enum class Kind : std::uint8_t {
    io,
    json,
    http,
    http_status,
    not_logged_in,
    missing_refresh_token,
    invalid_response,
    invalid_jwt,
    account_mismatch,
    device_authorization_timeout,
  };

  static OAuthError io(std::filesystem::path path, std::error_code error);
  static OAuthError json(std::string message);
  static OAuthError http(std::string message);
  static OAuthError http_status(std::uint16_t status, base::Json body);
  static OAuthError not_logged_in(std::string provider);
  static OAuthError missing_refresh_token(std::string provider);
  static OAuthError invalid_response(std::string message);
  static OAuthError invalid_jwt(std::string message);
  static OAuthError account_mismatch();
  static OAuthError device_authorization_timeout();

  Kind kind() const { return kind_; }
  // The file-system path of `io`.
  const std::filesystem::path& path() const { return path_; }
  // The operating-system error of `io`.
  std::error_code error_code() const { return error_; }
  std::uint16_t status() const { return status_; }
  const base::Json& body() const { return body_; }
  // The message, or the provider name of `not_logged_in` and `missing_refresh_token`.
  const std::string& text() const { return text_; }

  std::string display() const;
  bool operator==(const OAuthError&) const = default;

 private:
  explicit OAuthError(Kind kind) : kind_(kind) {}
  OAuthError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::filesystem::path path_;
  std::error_code error_;
  std::uint16_t status_ = 0;
  base::Json body_;
  std::string text_;
};

// An `io` error naming a copy of `path`.
OAuthError io_error(const std::filesystem::path& path, std::error_code error);

}  // namespace quorvantis::oauth
