// get_token of the Codex token source with 16 concurrent callers (each a read of the auth file
// under its lock, on the blocking pool) against 16 concurrent reads and parses of the same file on
// the blocking pool without the lock, timed together in each run: `ratio` = source time / bare time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/blocking.hpp"
#include "quorvantis/async/join_set.hpp"
#include "quorvantis/oauth/token_source.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace quorvantis;

constexpr int kCallers = 16;

oauth::OAuthProviderRecord record() {
  oauth::OAuthProviderRecord r;
  r.issuer = "https://issuer.example.test";
  r.client_id = "client";
  r.token_endpoint = "https://issuer.example.test/oauth/token";
  r.tokens = {std::string(900, 'i'), std::string(1200, 'a'), std::string(60, 'r')};
  r.account.email = "ann@example.test";
  return r;
}

asio::awaitable<void> join_all(async::JoinSet<bool>& callers) {
  for (;;) {
    auto done = co_await callers.join_next();
    if (!done) co_return;
    benchmark::DoNotOptimize(done);
  }
}

asio::awaitable<void> get_tokens(std::shared_ptr<oauth::StoreBackedTokenSource> source) {
  async::JoinSet<bool> callers;
  for (int i = 0; i < kCallers; ++i) {
    auto call = [](std::shared_ptr<oauth::StoreBackedTokenSource> s) -> asio::awaitable<bool> {
      auto token = co_await s->get_token();
      co_return token.has_value();
    };
    auto body = call(source);
    callers.spawn(std::move(body));
  }
  co_await join_all(callers);
}

asio::awaitable<void> bare_reads(fs::path path) {
  async::JoinSet<bool> callers;
  for (int i = 0; i < kCallers; ++i) {
    auto call = [](fs::path p) -> asio::awaitable<bool> {
      auto read = [&p] {
        std::ifstream in(p, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return oauth::parse_auth_file(text.str()).has_value();
      };
      const bool ok = co_await async::blocking::run(std::move(read));
      co_return ok;
    };
    auto body = call(path);
    callers.spawn(std::move(body));
  }
  co_await join_all(callers);
}

void BM_GetToken16Callers(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("oauth-bench-" + std::to_string(::getpid()));
  const oauth::OAuthStore store(dir / "auth.json");
  (void)store.set_provider("codex", record());
  auto source = std::make_shared<oauth::StoreBackedTokenSource>("codex", store, nullptr);
  double ours = 0;
  double bare = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    async::block_on(get_tokens(source));
    auto t1 = std::chrono::steady_clock::now();
    async::block_on(bare_reads(store.path()));
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = ours / bare;
  fs::remove_all(dir);
}
BENCHMARK(BM_GetToken16Callers)->UseRealTime();

}  // namespace
