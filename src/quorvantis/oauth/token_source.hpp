#pragma once
// Where OAuth-backed models get their bearer tokens: a token source reads the stored token of one
// provider and, when asked, refreshes it through the provider's refresher and stores the result.
// The Codex refresher exchanges the stored refresh token at the provider's token endpoint.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/oauth/error.hpp"
#include "quorvantis/oauth/jwt.hpp"
#include "quorvantis/oauth/records.hpp"
#include "quorvantis/oauth/store.hpp"

namespace quorvantis::transport {
class CurlMulti;
class ProcessCurlMulti;
struct NetworkEnvironment;
}  // namespace quorvantis::transport

namespace quorvantis::oauth {

template <typename T>
using OAuthResult = std::expected<T, OAuthError>;

struct TokenSnapshot {
  std::string provider_name;
  std::string access_token;
  OAuthAccount account;
  std::optional<std::string> base_url;
  base::JsonObject metadata;

  bool operator==(const TokenSnapshot&) const = default;
};

// The snapshot of a stored record: its access token, account and base URL, no metadata.
TokenSnapshot snapshot_from_record(std::string provider_name, const OAuthProviderRecord& record);

class OAuthTokenSource {
 public:
  virtual ~OAuthTokenSource() = default;
  virtual boost::asio::awaitable<OAuthResult<TokenSnapshot>> get_token() = 0;
  virtual boost::asio::awaitable<OAuthResult<TokenSnapshot>> refresh_token() = 0;
};

class OAuthProviderRefresher {
 public:
  virtual ~OAuthProviderRefresher() = default;
  // A new record with fresh tokens; writes nothing.
  virtual boost::asio::awaitable<OAuthResult<OAuthProviderRecord>> refresh_provider(OAuthProviderRecord record) = 0;
};

// Hands out one provider's stored access token and refreshes it on request. Refreshes of one auth
// file are serialised, within the process and (through the file's lock, held from the read to the
// write) between processes; a refresh that finds the tokens changed while it waited returns them
// without calling the provider, so concurrent callers seeing the same 401 cost one exchange and a
// rotated refresh token is never sent twice.
class StoreBackedTokenSource final : public OAuthTokenSource {
 public:
  StoreBackedTokenSource(std::string provider_name, OAuthStore store,
                         std::shared_ptr<OAuthProviderRefresher> refresher);
  ~StoreBackedTokenSource() override;

  const std::string& provider_name() const { return provider_name_; }
  const OAuthStore& store() const { return store_; }

  boost::asio::awaitable<OAuthResult<TokenSnapshot>> get_token() override;
  boost::asio::awaitable<OAuthResult<TokenSnapshot>> refresh_token() override;

  struct Gate;

 private:
  // One refresh: under the file's lock from the read to the write.
  boost::asio::awaitable<OAuthResult<TokenSnapshot>> refresh_locked();

  std::string provider_name_;
  OAuthStore store_;
  std::shared_ptr<OAuthProviderRefresher> refresher_;
  // Shared by every source of this process over the same file and provider.
  std::shared_ptr<Gate> gate_;
};

// The fixed facts of the Codex provider.
struct CodexOAuthProfile {
  std::string issuer;
  std::string client_id;
  std::string token_endpoint;
  std::string revoke_endpoint;
  std::string base_url;
  std::vector<std::string> scopes;
  ClaimKeys claims;
  // The limit of one token request, from connecting to the end of the answer.
  std::chrono::milliseconds request_timeout{30'000};

  static CodexOAuthProfile defaults();
};

// The body of a successful token-endpoint answer; other keys are ignored.
struct TokenResponse {
  std::optional<std::string> id_token;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("id_token", &TokenResponse::id_token),
                           field("access_token", &TokenResponse::access_token),
                           field("refresh_token", &TokenResponse::refresh_token));
  }
};

class CodexOAuthClient final : public OAuthProviderRefresher, public std::enable_shared_from_this<CodexOAuthClient> {
 public:
  // A client with its own connection pool on the shared runtime; `Http` when none can be made.
  static OAuthResult<std::shared_ptr<CodexOAuthClient>> with_profile_and_store(
      CodexOAuthProfile profile, OAuthStore store, std::shared_ptr<const base::Clock> clock = base::system_clock());

  const CodexOAuthProfile& profile() const { return profile_; }
  const OAuthStore& store() const { return store_; }

  // A token source for "codex" over this client's store, refreshing through this client.
  std::shared_ptr<StoreBackedTokenSource> make_token_source();

  // Exchanges the record's refresh token at the profile's token endpoint and merges the answer
  // into a new record, checking that it belongs to the same account.
  boost::asio::awaitable<OAuthResult<OAuthProviderRecord>> refresh_provider(OAuthProviderRecord record) override;

  ~CodexOAuthClient() override;

 private:
  CodexOAuthClient(CodexOAuthProfile profile, OAuthStore store, std::shared_ptr<transport::CurlMulti> multi,
                   std::unique_ptr<transport::NetworkEnvironment> environment,
                   std::shared_ptr<const base::Clock> clock);

  CodexOAuthProfile profile_;
  OAuthStore store_;
  std::unique_ptr<transport::ProcessCurlMulti> multi_;
  std::unique_ptr<transport::NetworkEnvironment> environment_;
  std::shared_ptr<const base::Clock> clock_;
};

// A Codex token source over `store`, or over the default auth file.
OAuthResult<std::shared_ptr<StoreBackedTokenSource>> create_codex_token_source(
    std::optional<OAuthStore> store = std::nullopt);

}  // namespace quorvantis::oauth

QUORVANTIS_DECLARE_RECORD(quorvantis::oauth::TokenResponse);
