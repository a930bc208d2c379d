#pragma once
// The auth file's records: one provider's registration, tokens and account, and the file holding
// them. Written pretty-printed in field order; read tolerantly (unknown keys ignored), but a key
// repeated inside a record fails.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/oauth/error.hpp"

namespace quorvantis::oauth {

inline constexpr std::string_view kDefaultOAuthType = "oauth2";
inline constexpr std::string_view kRedacted = "<redacted>";

struct OAuthTokens {
  std::optional<std::string> id_token;
  std::string access_token;
  std::optional<std::string> refresh_token;

  bool operator==(const OAuthTokens&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("id_token", &OAuthTokens::id_token), field("access_token", &OAuthTokens::access_token),
                           field("refresh_token", &OAuthTokens::refresh_token));
  }
};

// Facts about the signed-in account, read from the id token's claims.
struct OAuthAccount {
  std::optional<std::string> email;
  std::optional<std::string> chatgpt_user_id;
  std::optional<std::string> chatgpt_account_id;
  std::optional<std::string> chatgpt_plan_type;
  bool chatgpt_account_is_fedramp = false;

  bool operator==(const OAuthAccount&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("email", &OAuthAccount::email),
                           field("chatgpt_user_id", &OAuthAccount::chatgpt_user_id),
                           field("chatgpt_account_id", &OAuthAccount::chatgpt_account_id),
                           field("chatgpt_plan_type", &OAuthAccount::chatgpt_plan_type),
                           field("chatgpt_account_is_fedramp", &OAuthAccount::chatgpt_account_is_fedramp).defaulted());
  }
};

// One provider's registration and tokens.
struct OAuthProviderRecord {
  std::string type = std::string(kDefaultOAuthType);
  std::string issuer;
  std::string client_id;
  std::string token_endpoint;
  std::optional<std::string> revoke_endpoint;
  std::optional<std::string> base_url;
  std::vector<std::string> scopes;
  OAuthTokens tokens;
  OAuthAccount account;
  std::optional<base::Timestamp> last_refresh_at;

  bool operator==(const OAuthProviderRecord&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = OAuthProviderRecord;
    return std::make_tuple(field("type", &R::type).defaulted(), field("issuer", &R::issuer),
                           field("client_id", &R::client_id), field("token_endpoint", &R::token_endpoint),
                           field("revoke_endpoint", &R::revoke_endpoint), field("base_url", &R::base_url),
                           field("scopes", &R::scopes).defaulted().skip_if_empty(), field("tokens", &R::tokens),
                           field("account", &R::account).defaulted(), field("last_refresh_at", &R::last_refresh_at));
  }

  // What can be shown to users: registration facts, whether tokens exist, never their text.
  base::Json status_value() const;
  // The record's JSON value with the text of every present token replaced by "<redacted>".
  base::Json redacted_value() const;
  // A new record with the given tokens (absent ones keep the stored values) and account, stamped
  // with the clock's time as the last refresh.
  OAuthProviderRecord with_refreshed_tokens(std::optional<std::string> id_token,
                                            std::optional<std::string> access_token,
                                            std::optional<std::string> refresh_token,
                                            std::optional<OAuthAccount> account,
                                            const base::Clock& clock = *base::system_clock()) const;
};

inline constexpr std::uint32_t kAuthFileVersion = 1;

struct AuthFile {
  std::uint32_t version = kAuthFileVersion;
  std::map<std::string, OAuthProviderRecord> providers;

  bool operator==(const AuthFile&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("version", &AuthFile::version).defaulted(),
                           field("providers", &AuthFile::providers).defaulted().skip_if_empty());
  }
};

// The file's text: two-space indented JSON in field order and a final line feed.
std::string auth_file_text(const AuthFile& file);
// Reads the file's text. A key given twice fails, except a provider name inside "providers",
// which keeps its last record.
std::expected<AuthFile, OAuthError> parse_auth_file(std::string_view text);

}  // namespace quorvantis::oauth

QUORVANTIS_DECLARE_RECORD(quorvantis::oauth::OAuthTokens);
QUORVANTIS_DECLARE_RECORD(quorvantis::oauth::OAuthAccount);
QUORVANTIS_DECLARE_RECORD(quorvantis::oauth::OAuthProviderRecord);
QUORVANTIS_DECLARE_RECORD(quorvantis::oauth::AuthFile);
