#include "quorvantis/oauth/token_source.hpp"

#include <fmt/format.h>
#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <utility>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/async/event.hpp"
#include "quorvantis/async/runtime.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record_codec.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/model/credential_redaction.hpp"
#include "quorvantis/oauth/codex_constants.hpp"
#include "quorvantis/transport/curl_multi.hpp"
#include "quorvantis/transport/http_client.hpp"

QUORVANTIS_DEFINE_RECORD(quorvantis::oauth::TokenResponse);

namespace quorvantis::oauth {

namespace asio = boost::asio;

// The refresh in flight for one auth file and provider: later callers wait for its result instead
// of starting their own.
struct StoreBackedTokenSource::Gate {
  struct Flight {
    async::Event done;
    std::optional<OAuthResult<TokenSnapshot>> result;  // none when the refresh was abandoned
  };
  std::mutex mutex;
  std::shared_ptr<Flight> current;

  std::shared_ptr<Flight> in_flight() {
    std::lock_guard lock(mutex);
    return current;
  }
};

namespace {

using Gate = StoreBackedTokenSource::Gate;

std::shared_ptr<Gate> gate_for(const OAuthStore& store, const std::string& provider) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::weak_ptr<Gate>> gates;
  std::lock_guard lock(mutex);
  std::erase_if(gates, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = gates[{store.lock_path().string(), provider}];
  auto gate = slot.lock();
  if (!gate) {
    gate = std::make_shared<Gate>();
    slot = gate;
  }
  return gate;
}

// Ends the leader's flight whatever happens to it: waiters see its result, or none when it was
// abandoned (cancelled), and then try again themselves.
struct FlightLeader {
  std::shared_ptr<Gate> gate;
  std::shared_ptr<Gate::Flight> flight;
  ~FlightLeader() {
    {
      std::lock_guard lock(gate->mutex);
      gate->current.reset();
    }
    flight->done.set();
  }
};

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

TokenSnapshot snapshot_from_record(std::string provider_name, const OAuthProviderRecord& record) {
  return TokenSnapshot{std::move(provider_name), record.tokens.access_token, record.account, record.base_url, {}};
}

StoreBackedTokenSource::StoreBackedTokenSource(std::string provider_name, OAuthStore store,
                                               std::shared_ptr<OAuthProviderRefresher> refresher)
    : provider_name_(std::move(provider_name)),
      store_(std::move(store)),
      refresher_(std::move(refresher)),
      gate_(gate_for(store_, provider_name_)) {}

StoreBackedTokenSource::~StoreBackedTokenSource() = default;

asio::awaitable<OAuthResult<TokenSnapshot>> StoreBackedTokenSource::get_token() {
  // A refresh of this process holds the file's lock: wait for it here rather than on a pool thread,
  // which its own write may need.
  if (auto flight = gate_->in_flight()) co_await flight->done.wait();
  // Named bodies: GCC 12 destroys a lambda temporary of a co_await expression twice.
  auto read = [this] { return store_.get_provider(provider_name_); };
  auto record = co_await async::blocking::run(std::move(read));
  if (!record) co_return base::forward_error(std::move(record));
  if (!*record) co_return std::unexpected(OAuthError::not_logged_in(provider_name_));
  co_return snapshot_from_record(provider_name_, **record);
}

asio::awaitable<OAuthResult<TokenSnapshot>> StoreBackedTokenSource::refresh_token() {
  for (;;) {
    std::shared_ptr<Gate::Flight> flight;
    bool leader = false;
    {
      std::lock_guard lock(gate_->mutex);
      if (!gate_->current) {
        gate_->current = std::make_shared<Gate::Flight>();
        leader = true;
      }
      flight = gate_->current;
    }
    if (leader) {
      FlightLeader ending{gate_, flight};
      auto result = co_await refresh_locked();
      flight->result = result;
      co_return result;
    }
    co_await flight->done.wait();
    if (flight->result) co_return *flight->result;
  }
}

asio::awaitable<OAuthResult<TokenSnapshot>> StoreBackedTokenSource::refresh_locked() {
  // The tokens as they were when the refresh was asked for.
  auto read = [this] { return store_.get_provider(provider_name_); };
  auto before = co_await async::blocking::run(std::move(read));
  if (!before) co_return base::forward_error(std::move(before));
  if (!*before) co_return std::unexpected(OAuthError::not_logged_in(provider_name_));

  auto acquire = [this]() -> OAuthResult<FileLock> {
    if (auto prepared = store_.prepare_directory(); !prepared) return base::forward_error(std::move(prepared));
    return FileLock::acquire(store_.lock_path());
  };
  auto lock = co_await async::blocking::run(std::move(acquire));
  if (!lock) co_return base::forward_error(std::move(lock));
  auto load = [this] { return store_.load_unlocked(); };
  auto file = co_await async::blocking::run(std::move(load));
  if (!file) co_return base::forward_error(std::move(file));
  const auto stored = file->providers.find(provider_name_);
  if (stored == file->providers.end()) co_return std::unexpected(OAuthError::not_logged_in(provider_name_));
  // Another process refreshed while this one waited for the lock: its tokens are the fresh ones,
  // and the refresh token read before may already be spent.
  if (stored->second.tokens != (*before)->tokens) co_return snapshot_from_record(provider_name_, stored->second);

  OAuthProviderRecord current = stored->second;
  auto refreshed = co_await refresher_->refresh_provider(std::move(current));
  if (!refreshed) co_return base::forward_error(std::move(refreshed));
  stored->second = *refreshed;
  auto save = [this, &file] { return store_.save_unlocked(*file); };
  auto saved = co_await async::blocking::run(std::move(save));
  if (!saved) co_return base::forward_error(std::move(saved));
  co_return snapshot_from_record(provider_name_, *refreshed);
}

CodexOAuthProfile CodexOAuthProfile::defaults() {
  CodexOAuthProfile profile;
  auto deployment = CodexDeployment::from_environment();
  profile.issuer = std::move(deployment.issuer);
  profile.client_id = std::move(deployment.client_id);
  if (!profile.issuer.empty()) {
    profile.token_endpoint = profile.issuer + "/oauth/token";
    profile.revoke_endpoint = profile.issuer + "/oauth/revoke";
  }
  profile.base_url = std::move(deployment.base_url);
  profile.scopes = {"openid", "profile", "email", "offline_access"};
  return profile;
}

CodexOAuthClient::CodexOAuthClient(CodexOAuthProfile profile, OAuthStore store,
                                   std::shared_ptr<transport::CurlMulti> multi,
                                   std::unique_ptr<transport::NetworkEnvironment> environment,
                                   std::shared_ptr<const base::Clock> clock)
    : profile_(std::move(profile)),
      store_(std::move(store)),
      multi_(std::make_unique<transport::ProcessCurlMulti>(std::move(multi))),
      environment_(std::move(environment)),
      clock_(std::move(clock)) {}

CodexOAuthClient::~CodexOAuthClient() = default;

OAuthResult<std::shared_ptr<CodexOAuthClient>> CodexOAuthClient::with_profile_and_store(
    CodexOAuthProfile profile, OAuthStore store, std::shared_ptr<const base::Clock> clock) {
  auto runtime = async::try_shared_runtime();
  if (!runtime) return std::unexpected(OAuthError::http(runtime.error().display()));
  auto multi = transport::CurlMulti::create((*runtime)->executor());
  if (!multi) return std::unexpected(OAuthError::http(std::move(multi.error())));
  auto environment = std::make_unique<transport::NetworkEnvironment>(transport::NetworkEnvironment::from_process());
  return std::shared_ptr<CodexOAuthClient>(new CodexOAuthClient(std::move(profile), std::move(store),
                                                                std::move(*multi), std::move(environment),
                                                                std::move(clock)));
}

std::shared_ptr<StoreBackedTokenSource> CodexOAuthClient::make_token_source() {
  return std::make_shared<StoreBackedTokenSource>(std::string(kCodexProviderName), store_, shared_from_this());
}

asio::awaitable<OAuthResult<OAuthProviderRecord>> CodexOAuthClient::refresh_provider(OAuthProviderRecord record) {
  if (!record.tokens.refresh_token) {
    co_return std::unexpected(OAuthError::missing_refresh_token(std::string(kCodexProviderName)));
  }
  if (profile_.token_endpoint.empty() || profile_.client_id.empty()) {
    co_return std::unexpected(OAuthError::http(fmt::format("the Codex OAuth deployment is not configured: set {} and {}",
                                                           kCodexIssuerVariable, kCodexClientIdVariable)));
  }
  const model::Credentials credentials = {*record.tokens.refresh_token};
  const base::Json request = {{"client_id", profile_.client_id},
                              {"grant_type", "refresh_token"},
                              {"refresh_token", *record.tokens.refresh_token}};

  transport::CurlEasy easy;
  if (!easy) co_return std::unexpected(OAuthError::http("libcurl could not create a request handle"));
  CURL* handle = easy.handle();
  curl_easy_setopt(handle, CURLOPT_URL, profile_.token_endpoint.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  const auto limit = std::clamp<std::int64_t>(profile_.request_timeout.count(), 1, LONG_MAX);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit));
  environment_->apply(handle, profile_.token_endpoint);
  easy.set_headers({"Content-Type: application/json", "Accept: application/json", "Expect:"});
  easy.set_post_body(base::dump_json(request));

  auto multi = multi_->get();
  if (!multi) co_return std::unexpected(OAuthError::http(std::move(multi.error())));
  transport::CurlTransfer transfer = (*multi)->start(std::move(easy));
  auto head = co_await transfer.head();
  if (!head) co_return std::unexpected(OAuthError::http(std::move(head.error())));
  const long status = transfer.status();
  auto body = co_await transport::read_whole_body(transfer);
  if (!body) co_return std::unexpected(OAuthError::http(std::move(body.error())));

  if (!is_success(status)) {
    // The endpoint may echo the refresh token it was sent.
    base::Json answer = transport::error_status_body(*body);
    model::redact_credentials(answer, credentials);
    co_return std::unexpected(OAuthError::http_status(static_cast<std::uint16_t>(status), std::move(answer)));
  }
  auto parsed = base::parse_json_lenient(*body);
  if (!parsed) {
    std::string text = "error decoding response body: " + parsed.error().message;
    model::redact_credentials(text, credentials);
    co_return std::unexpected(OAuthError::http(std::move(text)));
  }
  auto response = base::from_json<TokenResponse>(*parsed);
  if (!response) {
    co_return std::unexpected(OAuthError::http("error decoding response body: " + response.error().message));
  }

  OAuthAccount account = record.account;
  if (response->id_token) {
    auto claimed = account_from_id_token(*response->id_token, profile_.claims);
    if (!claimed) co_return base::forward_error(std::move(claimed));
    account = std::move(*claimed);
  }
  const auto differs = [](const std::optional<std::string>& stored, const std::optional<std::string>& fresh) {
    return stored && fresh && *stored != *fresh;
  };
  if (differs(record.account.chatgpt_account_id, account.chatgpt_account_id) ||
      differs(record.account.chatgpt_user_id, account.chatgpt_user_id)) {
    co_return std::unexpected(OAuthError::account_mismatch());
  }
  co_return record.with_refreshed_tokens(std::move(response->id_token), std::move(response->access_token),
                                         std::move(response->refresh_token), std::move(account), *clock_);
}

OAuthResult<std::shared_ptr<StoreBackedTokenSource>> create_codex_token_source(std::optional<OAuthStore> store) {
  auto client =
      CodexOAuthClient::with_profile_and_store(CodexOAuthProfile::defaults(), store ? *store : OAuthStore::default_store());
  if (!client) return base::forward_error(std::move(client));
  return (*client)->make_token_source();
}

}  // namespace quorvantis::oauth
