#include "quorvantis/oauth/error.hpp"

#include <fmt/format.h>

#include "quorvantis/base/writer.hpp"

namespace quorvantis::oauth {

OAuthError OAuthError::io(std::filesystem::path path, std::error_code error) {
  OAuthError e(Kind::io);
  e.path_ = std::move(path);
  e.error_ = error;
  return e;
}

OAuthError OAuthError::json(std::string message) { return OAuthError(Kind::json, std::move(message)); }

OAuthError OAuthError::http(std::string message) { return OAuthError(Kind::http, std::move(message)); }

OAuthError OAuthError::http_status(std::uint16_t status, base::Json body) {
  OAuthError e(Kind::http_status);
  e.status_ = status;
  e.body_ = std::move(body);
  return e;
}

OAuthError OAuthError::not_logged_in(std::string provider) {
  return OAuthError(Kind::not_logged_in, std::move(provider));
}

OAuthError OAuthError::missing_refresh_token(std::string provider) {
  return OAuthError(Kind::missing_refresh_token, std::move(provider));
}

OAuthError OAuthError::invalid_response(std::string message) {
  return OAuthError(Kind::invalid_response, std::move(message));
}

OAuthError OAuthError::invalid_jwt(std::string message) {
  return OAuthError(Kind::invalid_jwt, std::move(message));
}

OAuthError OAuthError::account_mismatch() { return OAuthError(Kind::account_mismatch); }

OAuthError OAuthError::device_authorization_timeout() { return OAuthError(Kind::device_authorization_timeout); }

std::string OAuthError::display() const {
  switch (kind_) {
    case Kind::io:
      return fmt::format("filesystem error at {}: {}", path_.string(), error_.message());
    case Kind::json:
      return fmt::format("json error: {}", text_);
    case Kind::http:
      return fmt::format("http error: {}", text_);
    case Kind::http_status:
      return fmt::format("provider status {}: {}", status_, base::dump_json(body_));
    case Kind::not_logged_in:
      return fmt::format("OAuth provider is not logged in: {}", text_);
    case Kind::missing_refresh_token:
      return fmt::format("OAuth provider {} is missing a refresh token", text_);
    case Kind::invalid_response:
      return fmt::format("invalid OAuth response: {}", text_);
    case Kind::invalid_jwt:
      return fmt::format("invalid JWT payload: {}", text_);
    case Kind::account_mismatch:
      return "Codex refresh returned a different account; log in again";
    case Kind::device_authorization_timeout:
      return "Codex device authorization timed out";
  }
  return {};
}

OAuthError io_error(const std::filesystem::path& path, std::error_code error) { return OAuthError::io(path, error); }

}  // namespace quorvantis::oauth
