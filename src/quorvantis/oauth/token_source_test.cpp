#include "quorvantis/oauth/token_source.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/ascii.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/oauth/oauth_testing.hpp"

namespace quorvantis::oauth {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::testing::ScopedEnv;
using base::testing::ScratchDir;
using namespace std::chrono_literals;

// A loopback token endpoint: answers each request with the next scripted answer (the last one
// repeats) and keeps the request bodies. One thread per connection, so a hanging answer blocks
// nobody else.
class TokenEndpoint {
 public:
  struct Answer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::chrono::milliseconds delay{0};
    bool hang = false;
  };

  TokenEndpoint() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { serve(); });
  }
  ~TokenEndpoint() {
    stop_ = true;
    acceptor_.join();
    for (auto& handler : handlers_) handler.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/oauth/token"; }
  void script(std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
  }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) handlers_.emplace_back([this, connection] { handle(connection); });
    }
  }

  void handle(int connection) {
    std::string request;
    char buffer[4096];
    std::size_t body_start = std::string::npos;
    std::size_t length = 0;
    while (body_start == std::string::npos || request.size() < body_start + length) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      if (body_start == std::string::npos) {
        const auto end = request.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        body_start = end + 4;
        const std::string head = base::ascii_lowercase(request.substr(0, end));
        if (const auto at = head.find("content-length:"); at != std::string::npos) {
          length = std::stoul(head.substr(at + 15));
        }
      }
    }
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      if (body_start != std::string::npos) bodies_.push_back(request.substr(body_start));
      if (!answers_.empty()) {
        answer = answers_.front();
        if (answers_.size() > 1) answers_.pop_front();
      }
    }
    if (answer.hang) {
      while (!stop_) std::this_thread::sleep_for(10ms);
    } else {
      std::this_thread::sleep_for(answer.delay);
      const std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\nContent-Type: " +
                                   answer.content_type + "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + answer.body;
      (void)::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
    }
    ::close(connection);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread acceptor_;
  std::vector<std::thread> handlers_;
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<std::string> bodies_;
};

using test_support::read_file;
std::string id_token(const std::string& name) { return test_support::minted_id_token(name); }

OAuthProviderRecord stored_record() {
  OAuthProviderRecord record;
  record.issuer = "https://issuer.example.test";
  record.client_id = "stored-client";
  record.token_endpoint = "https://stored.example.test/oauth/token";
  record.tokens = {"id-1", "access-1", "refresh-1"};
  record.account.email = "ann@example.test";
  record.account.chatgpt_account_id = "acct-1";
  record.account.chatgpt_user_id = "user-1";
  return record;
}

class CodexRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.set_provider("codex", stored_record()));
    auto profile = CodexOAuthProfile::defaults();
    profile.token_endpoint = endpoint_.url();
    profile.client_id = "test-client";
    profile.claims = test_support::kTestClaimKeys;
    profile.request_timeout = 1s;
    auto client = CodexOAuthClient::with_profile_and_store(profile, store_, clock_);
    ASSERT_TRUE(client) << client.error().display();
    source_ = (*client)->make_token_source();
  }

  OAuthResult<TokenSnapshot> refresh() { return async::block_on(source_->refresh_token()); }

  ScratchDir scratch_{"oauth-refresh"};
  OAuthStore store_{scratch_.path() / "auth.json"};
  TokenEndpoint endpoint_;
  std::shared_ptr<base::ManualClock> clock_ =
      std::make_shared<base::ManualClock>(*base::parse_rfc3339("2026-05-06T07:08:09Z"));
  std::shared_ptr<StoreBackedTokenSource> source_;
};

TEST_F(CodexRefresh, SuccessWritesTokensAccountAndTime) {
  endpoint_.script({{.body = Json{{"access_token", "access-2"},
                                   {"refresh_token", "refresh-2"},
                                   {"id_token", id_token("same_account")},
                                   {"token_type", "Bearer"}}
                                 .dump()}});
  auto snapshot = refresh();
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_EQ(snapshot->access_token, "access-2");
  EXPECT_EQ(snapshot->provider_name, "codex");
  EXPECT_EQ(endpoint_.bodies(),
            std::vector<std::string>{R"({"client_id":"test-client","grant_type":"refresh_token","refresh_token":"refresh-1"})"});
  auto stored = store_.get_provider("codex").value().value();
  EXPECT_EQ(stored.tokens, (OAuthTokens{id_token("same_account"), "access-2", "refresh-2"}));
  EXPECT_EQ(stored.account.email, "ann@example.test");
  EXPECT_EQ(stored.account.chatgpt_account_id, "acct-1");
  EXPECT_EQ(stored.last_refresh_at, clock_->now());
  EXPECT_EQ(stored.client_id, "stored-client");
  EXPECT_EQ(snapshot->account, stored.account);
}

TEST_F(CodexRefresh, AnswerWithoutTokensKeepsTheStoredOnes) {
  endpoint_.script({{.body = R"({"access_token": "access-2"})"}});
  ASSERT_TRUE(refresh());
  auto stored = store_.get_provider("codex").value().value();
  EXPECT_EQ(stored.tokens, (OAuthTokens{"id-1", "access-2", "refresh-1"}));
  EXPECT_EQ(stored.account, stored_record().account);
}

TEST_F(CodexRefresh, FailuresLeaveTheFileAsItWas) {
  struct Case {
    std::string title;
    TokenEndpoint::Answer answer;
    std::string error;  // the display, or its start for texts of the HTTP library
  };
  const std::vector<Case> cases = {
      {"400 with a JSON error", {.status = 400, .body = R"({"error": "invalid_grant"})"},
       R"(provider status 400: {"error":"invalid_grant"})"},
      {"502 with a page", {.status = 502, .content_type = "text/html", .body = "<html>bad\xff</html>"},
       "provider status 502: \"<html>bad\xEF\xBF\xBD</html>\""},
      {"another account", {.body = Json{{"access_token", "x"}, {"id_token", id_token("other_account")}}.dump()},
       "Codex refresh returned a different account; log in again"},
      {"another user", {.body = Json{{"access_token", "x"}, {"id_token", id_token("other_user")}}.dump()},
       "Codex refresh returned a different account; log in again"},
      {"an unreadable id token", {.body = R"({"id_token": "a.b"})"}, "invalid JWT payload: invalid JWT format"},
      {"a body that is no token answer", {.body = R"({"access_token": 5})"}, "http error: error decoding response body: "},
      {"a hang", {.status = 200, .content_type = "text/plain", .body = "", .delay = 0ms, .hang = true}, "http error: "},
      // The endpoint's answer may echo the refresh token it was sent.
      {"an echo of the refresh token", {.status = 400, .body = R"({"error": "invalid_grant for refresh-1"})"},
       R"(provider status 400: {"error":"invalid_grant for [REDACTED]"})"},
      {"an echo in a page", {.status = 502, .content_type = "text/html", .body = "<p>refresh_token=refresh-1</p>"},
       R"(provider status 502: "<p>refresh_token=[REDACTED]</p>")"},
  };
  const std::string before = read_file(store_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    endpoint_.script({c.answer});
    const auto started = std::chrono::steady_clock::now();
    auto snapshot = refresh();
    ASSERT_FALSE(snapshot);
    EXPECT_TRUE(snapshot.error().display().starts_with(c.error)) << snapshot.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(read_file(store_.path()), before);
  }
}

TEST_F(CodexRefresh, ConcurrentRefreshesMakeOneCall) {
  endpoint_.script({{.body = R"({"access_token": "access-2", "refresh_token": "refresh-2"})", .delay = 200ms}});
  auto first = std::async(std::launch::async, [&] { return refresh(); });
  auto second = std::async(std::launch::async, [&] { return refresh(); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(a->access_token, "access-2");
  EXPECT_EQ(b->access_token, "access-2");
  EXPECT_EQ(endpoint_.bodies().size(), 1u);
  // A later refresh uses the rotated token.
  endpoint_.script({{.body = R"({"access_token": "access-3"})"}});
  ASSERT_TRUE(refresh());
  EXPECT_TRUE(endpoint_.bodies().back().find("refresh-2") != std::string::npos);
}

TEST_F(CodexRefresh, RefusedWithoutACall) {
  auto record = stored_record();
  record.tokens.refresh_token.reset();
  ASSERT_TRUE(store_.set_provider("codex", record));
  auto missing = refresh();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "OAuth provider codex is missing a refresh token");

  auto source = std::make_shared<StoreBackedTokenSource>("nobody", store_, nullptr);
  EXPECT_EQ(async::block_on(source->refresh_token()).error().display(), "OAuth provider is not logged in: nobody");
  EXPECT_TRUE(endpoint_.bodies().empty());
}

TEST(StoreBackedTokenSource, GetToken) {
  const ScratchDir scratch("oauth-source");
  const OAuthStore store(scratch.path() / "auth.json");
  auto source = std::make_shared<StoreBackedTokenSource>("codex", store, nullptr);
  EXPECT_EQ(async::block_on(source->get_token()).error().display(), "OAuth provider is not logged in: codex");
  ASSERT_TRUE(store.set_provider("other", stored_record()));
  EXPECT_EQ(async::block_on(source->get_token()).error().kind(), OAuthError::Kind::not_logged_in);

  auto record = stored_record();
  record.base_url = "https://backend.example.test/codex";
  record.last_refresh_at = base::parse_rfc3339("2001-01-01T00:00:00Z");
  ASSERT_TRUE(store.set_provider("codex", record));
  auto snapshot = async::block_on(source->get_token());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, (TokenSnapshot{"codex", "access-1", record.account, record.base_url, {}}));
}

TEST(StoreBackedTokenSource, DefaultCodexSourceFollowsTheEnvironment) {
  const ScopedEnv file("QUORVANTIS_OAUTH_AUTH_FILE", "/somewhere/creds");
  auto source = create_codex_token_source();
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)->store().path(), fs::path("/somewhere/creds"));
  EXPECT_EQ((*source)->provider_name(), "codex");
}

}  // namespace
}  // namespace quorvantis::oauth
