#include "quorvantis/oauth/records.hpp"

#include "quorvantis/base/json_text.hpp"
#include "quorvantis/base/record_codec.hpp"
#include "quorvantis/base/utf8.hpp"

QUORVANTIS_DEFINE_RECORD(quorvantis::oauth::OAuthTokens);
QUORVANTIS_DEFINE_RECORD(quorvantis::oauth::OAuthAccount);
QUORVANTIS_DEFINE_RECORD(quorvantis::oauth::OAuthProviderRecord);
QUORVANTIS_DEFINE_RECORD(quorvantis::oauth::AuthFile);

namespace quorvantis::oauth {

namespace {

bool has_text(std::string_view s) { return !base::trim_white_space(s).empty(); }

base::Json optional_text(const std::optional<std::string>& value) { return value ? base::Json(*value) : base::Json(); }

}  // namespace

base::Json OAuthProviderRecord::status_value() const {
  base::Json status = base::Json::object();
  status["account"] = base::to_json(account);
  status["base_url"] = optional_text(base_url);
  status["client_id"] = client_id;
  status["has_access_token"] = has_text(tokens.access_token);
  status["has_refresh_token"] = tokens.refresh_token.has_value() && has_text(*tokens.refresh_token);
  status["issuer"] = issuer;
  status["last_refresh_at"] = last_refresh_at ? base::Json(base::format_rfc3339(*last_refresh_at)) : base::Json();
  status["revoke_endpoint"] = optional_text(revoke_endpoint);
  status["scopes"] = scopes;
  status["token_endpoint"] = token_endpoint;
  return status;
}

base::Json OAuthProviderRecord::redacted_value() const {
  base::Json value = base::to_json(*this);
  if (auto tokens_value = value.find("tokens"); tokens_value != value.end() && tokens_value->is_object()) {
    for (auto& [key, token] : tokens_value->items()) {
      (void)key;
      if (!token.is_null()) token = std::string(kRedacted);
    }
  }
  return value;
}

OAuthProviderRecord OAuthProviderRecord::with_refreshed_tokens(std::optional<std::string> id_token,
                                                               std::optional<std::string> access_token,
                                                               std::optional<std::string> refresh_token,
                                                               std::optional<OAuthAccount> new_account,
                                                               const base::Clock& clock) const {
  OAuthProviderRecord next = *this;
  if (id_token) next.tokens.id_token = std::move(id_token);
  if (access_token) next.tokens.access_token = std::move(*access_token);
  if (refresh_token) next.tokens.refresh_token = std::move(refresh_token);
  if (new_account) next.account = std::move(*new_account);
  next.last_refresh_at = clock.now();
  return next;
}

std::string auth_file_text(const AuthFile& file) {
  std::string text = base::indent_json_text(base::to_json_text(file));
  text += '\n';
  return text;
}

std::expected<AuthFile, OAuthError> parse_auth_file(std::string_view text) {
  // Provider names are the only keys whose repeats are tolerated: the last record wins.
  const auto repeat_allowed = [](std::span<const std::string> path) {
    return path.size() == 1 && path.front() == "providers";
  };
  auto json = base::parse_json_allowing_repeats(text, repeat_allowed);
  if (!json) return std::unexpected(OAuthError::json(std::move(json.error().message)));
  auto file = base::from_json<AuthFile>(*json);
  if (!file) return std::unexpected(OAuthError::json(std::move(file.error().message)));
  return std::move(*file);
}

}  // namespace quorvantis::oauth
