#include "quorvantis/transport/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/use_awaitable.hpp>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/runtime.hpp"
#include "quorvantis/async/sleep.hpp"
#include "quorvantis/base/base64.hpp"
#include "quorvantis/model/guard.hpp"
#include "quorvantis/transport/stub_server_testing.hpp"

namespace quorvantis::transport {
namespace {

namespace asio = boost::asio;
using base::Json;
using namespace std::chrono_literals;
using testing::stub;

std::shared_ptr<DefaultHttpClient> client() {
  // No proxies or trust roots from the machine: these tests talk to the loopback stub only.
  auto made = DefaultHttpClient::create(NetworkEnvironment{}, async::shared_runtime().executor());
  EXPECT_TRUE(made.has_value());
  return *made;
}

HttpRequest request(std::string url, Json body = Json{{"model", "m"}}) {
  HttpRequest r;
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

std::string render(const model::ModelError& error) { return "error: " + error.display(); }

std::string outcome_send(HttpRequest r) {
  auto result = async::block_on(client()->send(std::move(r)));
  if (!result) return render(result.error());
  return fmt::format("{} {}", result->status, result->body.dump());
}

std::string outcome_stream(HttpRequest r) {
  auto result = async::block_on(client()->send_event_stream(std::move(r)));
  if (!result) return render(result.error());
  return Json(*result).dump();
}

// A text that ends in "*" matches any text with that start.
void expect_matches(const std::string& got, const std::string& expected, const std::string& context) {
  if (expected.ends_with('*')) {
    EXPECT_TRUE(got.starts_with(expected.substr(0, expected.size() - 1))) << context << ": " << got;
  } else {
    EXPECT_EQ(got, expected) << context;
  }
}

Json sse_chunks(std::vector<std::string> pieces, int delay_ms = 0) {
  Json chunks = Json::array();
  for (auto& piece : pieces) chunks.push_back({{"data", piece}, {"delay_ms", delay_ms}});
  return chunks;
}

class DefaultHttpClientTest : public testing::SharedStubTest<stub> {};

TEST_F(DefaultHttpClientTest, AnswersAndFailures) {
  struct Case {
    std::string name;
    Json answer;
    std::string send;
    std::string stream;
  };
  const std::string html = "<html>bad gateway</html>";
  const std::vector<Case> cases = {
      {"json 200", {{"status", 200}, {"body", R"({"ok":true})"}}, R"(200 {"ok":true})", "[]"},
      {"sse 200",
       {{"status", 200}, {"chunks", sse_chunks({"data: {\"n\":1}\n\n", "data: [DONE]\n\n"})}},
       "error: transport failed: error decoding response body: *",
       R"([{"n":1},null])"},
      {"retryable status", {{"status", 503}, {"body", R"({"error":"busy"})"}},
       R"(error: provider status 503: {"error":"busy"})", R"(error: provider status 503: {"error":"busy"})"},
      {"final status", {{"status", 400}, {"body", R"({"error":"bad"})"}},
       R"(error: provider status 400: {"error":"bad"})", R"(error: provider status 400: {"error":"bad"})"},
      // The status is looked at first: an error page keeps its status and its text.
      {"error status, body not JSON", {{"status", 502}, {"body", html}},
       "error: provider status 502: \"" + html + "\"", "error: provider status 502: \"" + html + "\""},
      {"error item ends the collection",
       {{"status", 200}, {"body", "data: 1\n\ndata: 2\n\ndata: oops\n\ndata: 4\n\n"}},
       "error: transport failed: error decoding response body: *",
       "error: response parsing failed: invalid server-sent event JSON: *"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto path = fmt::format("/answers/{}", i);
    stub().script(path, Json::array({cases[i].answer}));
    expect_matches(outcome_send(request(stub().url(path))), cases[i].send, cases[i].name + " (send)");
    expect_matches(outcome_stream(request(stub().url(path))), cases[i].stream, cases[i].name + " (stream)");
  }

  // Statuses keep their retry flag.
  stub().script("/answers/flags", Json::array({{{"status", 429}, {"body", "{}"}}, {{"status", 404}, {"body", "{}"}}}));
  auto limited = async::block_on(client()->send(request(stub().url("/answers/flags"))));
  auto missing = async::block_on(client()->send(request(stub().url("/answers/flags"))));
  EXPECT_EQ(limited.error(), model::ModelError::provider_status(429, true, Json::object()));
  EXPECT_EQ(missing.error(), model::ModelError::provider_status(404, false, Json::object()));

  // Nothing listens on the port of a closed listener; a body slower than the timeout.
  EXPECT_TRUE(outcome_send(request("http://127.0.0.1:1/x")).starts_with("error: transport failed: "));
  EXPECT_TRUE(outcome_stream(request("http://127.0.0.1:1/x")).starts_with("error: transport failed: "));
  stub().script("/answers/slow", Json::array({{{"status", 200}, {"chunks", sse_chunks({"{", "}"}, 2000)}}}));
  auto slow = request(stub().url("/answers/slow"));
  slow.timeout = 200ms;
  EXPECT_TRUE(outcome_send(slow).starts_with("error: transport failed: ")) << outcome_send(slow);
  EXPECT_EQ(outcome_send(request("file:///etc/passwd")).substr(0, 25), "error: transport failed: ");
}

TEST_F(DefaultHttpClientTest, RefusesBeforeSending) {
  stub().script("/refused", Json::array({{{"status", 200}, {"body", "{}"}}}));
  const auto before = stub().requests().size();

  model::guard::ALLOW_REAL_MODEL_REQUESTS = false;
  auto url = stub().url("/refused?key=secret");
  EXPECT_EQ(outcome_send(request(url)), "error: real model request blocked for " + stub().url("/refused"));
  EXPECT_EQ(outcome_stream(request(url)), "error: real model request blocked for " + stub().url("/refused"));
  model::guard::ALLOW_REAL_MODEL_REQUESTS = true;

  auto bad_value = request(url);
  bad_value.headers = {{"X-Note", "a\r\nInjected: 1"}};
  EXPECT_EQ(outcome_send(bad_value), "error: transport failed: invalid header value for x-note: failed to parse header value");
  bad_value.headers = {{"X-Note", "line\nbreak"}};
  EXPECT_EQ(outcome_stream(bad_value), "error: transport failed: invalid header value for x-note: failed to parse header value");
  auto bad_name = request(url);
  bad_name.headers = {{"Bad Name", "x"}};
  EXPECT_EQ(outcome_send(bad_name), "error: transport failed: invalid header name Bad Name: invalid HTTP header name");

  core::CancellationToken cancelled;
  cancelled.cancel();
  auto early = request(url);
  early.cancellation_token = cancelled;
  EXPECT_EQ(outcome_send(early), "error: model request cancelled: model HTTP request cancellation requested");
  EXPECT_EQ(outcome_stream(early), "error: model request cancelled: model event stream cancellation requested");

  EXPECT_EQ(stub().requests().size(), before);
}

TEST_F(DefaultHttpClientTest, RequestAndResponseHeaders) {
  stub().script("/headers", Json::array({{{"status", 200},
                                          {"headers", Json::array({Json::array({"X-Twice", "first"}),
                                                                   Json::array({"X-Twice", "second"}),
                                                                   Json::array({"X-Accent", "caf\u00e9"}),
                                                                   Json::array({"X-Tab", "a\tb"})})},
                                          {"body", R"({"ok":1})"}}}));
  auto r = request(stub().url("/headers"), Json{{"b", 2}, {"a", "\u00e9"}});
  r.headers = {{"Authorization", "Bearer k"}, {"X-Custom", "Upper"}, {"x-custom", "lower"}, {"X-Tab", "a\tb"},
               {"X-Empty", ""}};
  auto response = async::block_on(client()->send(std::move(r)));
  ASSERT_TRUE(response.has_value()) << response.error().display();
  EXPECT_EQ(response->headers.at("x-twice"), "second");
  EXPECT_EQ(response->headers.at("x-tab"), "a\tb");
  EXPECT_FALSE(response->headers.contains("x-accent"));
  EXPECT_EQ(response->headers.at("content-type"), "application/octet-stream");

  const Json sent = stub().requests().back();
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["body"], R"({"a":"é","b":2})");
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& pair : sent["headers"]) headers.emplace_back(pair[0], pair[1]);
  auto count = [&](std::string_view lower_name) {
    return std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
      std::string name = h.first;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return name == lower_name;
    });
  };
  auto has = [&](std::string name, std::string value) {
    return std::find(headers.begin(), headers.end(), std::make_pair(name, value)) != headers.end();
  };
  EXPECT_TRUE(has("Authorization", "Bearer k"));
  EXPECT_EQ(count("x-custom"), 1);
  EXPECT_TRUE(has("x-custom", "lower"));  // the spelling later in byte order wins
  EXPECT_TRUE(has("X-Tab", "a\tb"));
  EXPECT_TRUE(has("X-Empty", ""));
  EXPECT_TRUE(has("Content-Type", "application/json"));
  EXPECT_EQ(count("expect"), 0);
}

// Cancels `token` after `delay` on another thread.
std::jthread cancel_after(core::CancellationToken token, std::chrono::milliseconds delay) {
  return std::jthread([token, delay] {
    std::this_thread::sleep_for(delay);
    token.cancel();
  });
}

// Waits until the stub saw the last request's connection go, for at most two seconds.
bool stub_saw_disconnect() {
  for (int i = 0; i < 200; ++i) {
    if (stub().progress().back()["disconnected"] == true) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(DefaultHttpClientTest, CancellationAtEveryWait) {
  stub().script("/cancel/head", Json::array({{{"status", 200}, {"delay_ms", 5000}, {"body", "{}"}}}));
  stub().script("/cancel/body", Json::array({{{"status", 200}, {"chunks", sse_chunks({"{", "}"}, 5000)}}}));
  // An error body that trickles: its read is raced like every other wait.
  stub().script("/cancel/error-body",
                Json::array({{{"status", 500}, {"chunks", Json::array({{{"data", "{"}}, {{"data", "}"}, {"delay_ms", 5000}}})}}}));
  struct Case {
    const char* path;
    bool stream;
    std::string expected;
  };
  const std::string http = "error: model request cancelled: model HTTP request cancellation requested";
  const std::string events = "error: model request cancelled: model event stream cancellation requested";
  const std::vector<Case> cases = {
      {"/cancel/head", false, http},
      {"/cancel/head", true, events},
      {"/cancel/body", false, http},
      {"/cancel/error-body", true, events},
  };
  for (const auto& c : cases) {
    auto r = request(stub().url(c.path));
    core::CancellationToken token;
    r.cancellation_token = token;
    const auto start = std::chrono::steady_clock::now();
    auto canceller = cancel_after(token, 100ms);
    const std::string outcome = c.stream ? outcome_stream(std::move(r)) : outcome_send(std::move(r));
    EXPECT_EQ(outcome, c.expected) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.path;
    EXPECT_TRUE(stub_saw_disconnect()) << c.path;
  }
}

TEST_F(DefaultHttpClientTest, StreamCancellationFailsEveryLaterRecv) {
  stub().script("/cancel/stream", Json::array({{{"status", 200},
                                                {"chunks", Json::array({{{"data", "data: 1\n\ndata: 2\n\n"}},
                                                                        {{"data", "data: 3\n\n"}, {"delay_ms", 5000}}})}}}));
  auto r = request(stub().url("/cancel/stream"));
  core::CancellationToken token;
  r.cancellation_token = token;
  const auto start = std::chrono::steady_clock::now();
  auto http = client();
  auto seen = async::block_on([&]() -> asio::awaitable<std::vector<std::string>> {
    auto stream = co_await http->send_event_stream_incremental(std::move(r));
    std::vector<std::string> out;
    if (!stream) co_return std::vector<std::string>{render(stream.error())};
    // Returned before any event: the first one comes with the body.
    auto first = co_await stream->recv();
    out.push_back(take_event_json(std::move(*first))->dump());
    // Wait until the second event is surely queued, then cancel: it is never delivered.
    co_await async::sleep_for(100ms);
    token.cancel();
    for (int i = 0; i < 3; ++i) {
      auto item = co_await stream->recv();
      out.push_back(item && !*item ? render(item->error()) : "unexpected");
    }
    co_return out;
  }());
  const std::string cancelled = "error: model request cancelled: model event stream cancellation requested";
  EXPECT_EQ(seen, (std::vector<std::string>{"1", cancelled, cancelled, cancelled}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(stub_saw_disconnect());
}

TEST_F(DefaultHttpClientTest, SlowReaderStallsTheServerAndDroppingTheStreamClosesIt) {
  // 64 MiB of small events; the reader takes one and stops.
  const std::string event = "data: {\"type\":\"delta\",\"text\":\"" + std::string(990, 'x') + "\"}\n\n";
  stub().script("/pressure", Json::array({{{"status", 200}, {"repeat", {{"data", event}, {"count", 65536}}}}}));
  HttpRequest pressure = request(stub().url("/pressure"));
  auto http = client();
  auto stream = async::block_on([&pressure, &http]() -> asio::awaitable<std::optional<ModelEventStream>> {
    auto started = co_await http->send_event_stream_incremental(std::move(pressure));
    if (!started) co_return std::nullopt;
    co_return std::move(*started);
  }());
  ASSERT_TRUE(stream.has_value());
  auto first = async::block_on(stream->recv());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*take_event_json(std::move(*first)))["type"], "delta");
  std::this_thread::sleep_for(300ms);
  const Json progress = stub().progress().back();
  EXPECT_FALSE(progress["finished"].get<bool>());
  EXPECT_LT(progress["bytes_written"].get<std::int64_t>(), 16 * 1024 * 1024);
  { auto dropped = std::move(*stream); }
  stream.reset();
  EXPECT_TRUE(stub_saw_disconnect());
}

TEST_F(DefaultHttpClientTest, FollowsOnlySameOriginRedirects) {
  const std::string other_origin = fmt::format("http://localhost:{}/redirect/target", stub().port());
  stub().script("/redirect/keep", Json::array({{{"status", 307}, {"headers", {{"Location", "/redirect/target"}}}, {"body", ""}}}));
  stub().script("/redirect/see-other",
                Json::array({{{"status", 303}, {"headers", {{"Location", "target"}}}, {"body", ""}}}));
  stub().script("/redirect/away", Json::array({{{"status", 302}, {"headers", {{"Location", other_origin}}}, {"body", "{}"}}}));
  stub().script("/redirect/target", Json::array({{{"status", 200}, {"body", R"({"at":"target"})"}}}));

  auto keep = request(stub().url("/redirect/keep"));
  keep.headers = {{"x-api-key", "secret"}};
  EXPECT_EQ(outcome_send(keep), R"(200 {"at":"target"})");
  EXPECT_EQ(outcome_send(request(stub().url("/redirect/see-other"))), R"(200 {"at":"target"})");
  auto away = request(stub().url("/redirect/away"));
  away.headers = {{"x-api-key", "secret"}};
  EXPECT_EQ(outcome_send(away), "error: provider status 302: {}");

  const Json seen = stub().requests();
  std::vector<std::string> trail;
  for (const auto& r : seen) trail.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() + " " + r["body"].get<std::string>());
  EXPECT_EQ(trail, (std::vector<std::string>{
                       R"(POST /redirect/keep {"model":"m"})", R"(POST /redirect/target {"model":"m"})",
                       R"(POST /redirect/see-other {"model":"m"})", "GET /redirect/target ",
                       R"(POST /redirect/away {"model":"m"})"}));
}

}  // namespace
}  // namespace quorvantis::transport
