// A 2 MiB body through `fetch_http_resource` (URL checks, a fresh multi handle, the byte-limited
// reader), as a ratio to a bare blocking libcurl transfer of the same body from the same stub.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/bundles/web/web_http.hpp"
#include "quorvantis/transport/http_stub_testing.hpp"

namespace {

using quorvantis::base::Json;
namespace bundles = quorvantis::bundles;

constexpr std::size_t kWebBenchBody = 2 * 1024 * 1024;

std::size_t bare_curl_get(const std::string& url) {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return body.size();
}

void BM_WebFetchVersusBareCurl(benchmark::State& state) {
  quorvantis::transport::testing::HttpStub stub;
  stub.script("/body", Json::array({{{"status", 200},
                                     {"headers", Json::array({Json::array({"Content-Type", "text/plain"})})},
                                     {"body", std::string(kWebBenchBody, 'w')}}}));
  quorvantis::tools::ToolContext context;
  bundles::WebToolSettings settings;
  settings.address_policy = bundles::WebAddressPolicy::loopback_only;
  context.dependencies.insert(settings);
  const std::string url = stub.url("/body");
  double bare_seconds = 0;
  double fetch_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t bare = bare_curl_get(url);
    const auto middle = std::chrono::steady_clock::now();
    auto fetched = quorvantis::async::block_on(
        bundles::fetch_http_resource("fetch", url, kWebBenchBody, context, bundles::HttpMethod::get));
    const auto end = std::chrono::steady_clock::now();
    if (bare != kWebBenchBody || !fetched || fetched->body->size() != kWebBenchBody) {
      state.SkipWithError("incomplete body");
    }
    bare_seconds += std::chrono::duration<double>(middle - start).count();
    fetch_seconds += std::chrono::duration<double>(end - middle).count();
  }
  state.counters["bare_ms"] = benchmark::Counter(bare_seconds * 1e3 / state.iterations());
  state.counters["fetch_ms"] = benchmark::Counter(fetch_seconds * 1e3 / state.iterations());
  state.counters["fetch_over_bare"] = benchmark::Counter(fetch_seconds / bare_seconds);
}
BENCHMARK(BM_WebFetchVersusBareCurl)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
