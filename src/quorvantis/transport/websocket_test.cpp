#include "quorvantis/transport/websocket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/ascii.hpp"
#include "quorvantis/model/guard.hpp"
#include "quorvantis/transport/stub_server_testing.hpp"
#include "quorvantis/transport/tls_testing.hpp"
#include "quorvantis/transport/websocket_testing.hpp"

namespace quorvantis::transport::websocket {
namespace {

using base::Json;
using model::ModelError;
using namespace std::chrono_literals;
using websocket_testing::closed_connection;
using websocket_testing::drain;
using websocket_testing::kCompleted;
using websocket_testing::kCreated;
using websocket_testing::kRecv;
using websocket_testing::render;
using websocket_testing::request;
using websocket_testing::send;
using websocket_testing::stub;

// The hex of a frame header in its 64-bit length form (for lengths of 64 KiB and more).
std::string long_frame_header_hex(unsigned first_byte, std::uint64_t length) {
  std::string hex = fmt::format("{:02x}7f", first_byte);
  for (int shift = 56; shift >= 0; shift -= 8) hex += fmt::format("{:02x}", (length >> shift) & 0xFF);
  return hex;
}

// The hex of a final text frame of under 126 bytes.
std::string short_text_frame_hex(std::string_view text) {
  std::string hex = fmt::format("81{:02x}", text.size());
  for (const char c : text) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return hex;
}

class WebSocket : public testing::SharedStubTest<stub> {};

TEST_F(WebSocket, UrlsAndHeaders) {
  struct UrlCase {
    const char* url;
    std::string expected;  // the websocket URL, or the error's display text
  };
  const std::vector<UrlCase> urls = {
      {"https://api.example:8443/v1/responses?x=1", "wss://api.example:8443/v1/responses?x=1"},
      {"http://127.0.0.1:9/v1/responses", "ws://127.0.0.1:9/v1/responses"},
      {"wss://api.example/v1", "wss://api.example/v1"},
      {"ws://api.example/", "ws://api.example/"},
      {"https://api.example/v1/responses?x=1#part", "wss://api.example/v1/responses?x=1#part"},
      {"ftp://api.example/v1", "transport failed: unsupported websocket URL scheme: ftp"},
      {"not a url", "transport failed: invalid websocket URL base: *"},
  };
  for (const auto& c : urls) {
    auto url = websocket_url_from_http_url(c.url);
    const std::string got = url ? url->text : url.error().display();
    if (c.expected.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 1))) << c.url << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.url;
    }
  }
  auto https = websocket_url_from_http_url("https://api.example/v1/responses?x=1");
  ASSERT_TRUE(https.has_value());
  EXPECT_TRUE(https->tls);
  EXPECT_EQ(https->host, "api.example");
  EXPECT_EQ(https->port, "443");
  EXPECT_EQ(https->authority, "api.example");
  EXPECT_EQ(https->target, "/v1/responses?x=1");
  auto with_fragment = websocket_url_from_http_url("https://api.example/v1/responses?x=1#part");
  ASSERT_TRUE(with_fragment.has_value());
  EXPECT_EQ(with_fragment->target, "/v1/responses?x=1");  // the fragment stays in the client

  struct HeaderCase {
    std::map<std::string, std::string> headers;
    std::string expected;  // "ok" or the error's display text
  };
  const std::vector<HeaderCase> headers = {
      {{{"X-Tab", "a\tb"}, {"X-High", "caf\xc3\xa9"}}, "ok"},
      {{{"Bad Name", "v"}}, "transport failed: invalid websocket header name Bad Name: invalid HTTP header name"},
      {{{"X-Line", "a\nb"}}, "transport failed: invalid websocket header value for X-Line: failed to parse header value"},
      {{{"X-Del", "a\x7f"}}, "transport failed: invalid websocket header value for X-Del: failed to parse header value"},
  };
  for (const auto& c : headers) {
    HandshakeHeaders handshake;
    auto inserted = insert_headers(handshake, c.headers);
    EXPECT_EQ(inserted ? "ok" : inserted.error().display(), c.expected);
  }
  HandshakeHeaders handshake = {{"Upgrade", "websocket"}};
  ASSERT_TRUE(insert_headers(handshake, {{"b", "2"}, {"a", "1"}, {"upgrade", "WebSocket"}}).has_value());
  EXPECT_EQ(handshake, (HandshakeHeaders{{"a", "1"}, {"b", "2"}, {"upgrade", "WebSocket"}}));
}

TEST_F(WebSocket, ErrorEnvelopesAndTerminalEvents) {
  struct Case {
    const char* text;
    std::optional<ModelError> expected;
  };
  const auto status = [](std::uint16_t code, bool retryable, const char* body) {
    return ModelError::provider_status(code, retryable, Json::parse(body));
  };
  const char* rate = R"({"type":"error","status":429,"error":{"code":"rate_limit_exceeded"}})";
  const char* limit = R"({"type":"error","error":{"type":"websocket_connection_limit_reached"}})";
  const char* coded = R"({"type":"error","status_code":401,"error":{"code":"x","message":"m"},"extra":1})";
  const std::vector<Case> cases = {
      {rate, status(429, true, rate)},
      {limit, status(400, true, limit)},
      {coded, status(401, false, coded)},
      {R"({"type":"error","status":200})", std::nullopt},
      {R"({"type":"error","status":"429"})", std::nullopt},
      {R"({"type":"error"})", std::nullopt},
      {R"({"type":"response.failed","status":500})", std::nullopt},
      {R"({"status":500})", std::nullopt},
      {"[1]", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(websocket_error_event(c.text), c.expected) << c.text;

  EXPECT_EQ(response_terminal_event(Json{{"type", "response.completed"}}), ResponseTerminalEvent::completed);
  EXPECT_EQ(response_terminal_event(Json{{"type", "response.failed"}}), ResponseTerminalEvent::failed);
  EXPECT_EQ(response_terminal_event(Json{{"type", "response.incomplete"}}), ResponseTerminalEvent::incomplete);
  EXPECT_EQ(response_terminal_event(Json{{"type", "response.created"}}), std::nullopt);
  EXPECT_EQ(response_terminal_event(Json{{"type", 1}}), std::nullopt);
}

TEST_F(WebSocket, FallbackToHttp) {
  const auto status = [](std::uint16_t code, bool retryable, const char* body) {
    return ModelError::provider_status(code, retryable, Json::parse(body));
  };
  struct Case {
    ModelError error;
    bool fallback;
  };
  const std::vector<Case> cases = {
      {ModelError::transport("failed to connect websocket: refused"), true},
      {ModelError::transport("websocket closed"), true},
      {ModelError::transport("failed to send websocket request: websocket closed"), true},
      {ModelError::transport("read: Connection reset by peer"), true},
      {ModelError::transport("CONNECTION RESET"), false},
      {ModelError::transport("websocket receive timeout"), false},
      {status(426, false, "null"), true},
      {status(429, true, R"({"code":"websocket_connection_limit_reached"})"), true},
      {status(404, true, R"({"code":"websocket_connection_limit_reached"})"), false},
      {status(429, false, R"({"code":"websocket_connection_limit_reached"})"), false},
      {status(400, true, R"({"error":{"type":"websocket_connection_limit_reached"}})"), true},
      {status(500, true, R"({"error":{"code":null,"type":"websocket_connection_limit_reached"}})"), false},
      {status(503, true, R"({"response":{"error":{"code":"websocket_connection_limit_reached"}}})"), true},
      {status(429, true, R"({"code":"rate_limited"})"), false},
      {ModelError::retry_exhausted(3, status(400, true, R"({"error":{"type":"websocket_connection_limit_reached"}})")),
       true},
      {ModelError::retry_exhausted(2, ModelError::retry_exhausted(2, ModelError::transport("websocket closed"))), true},
      {ModelError::cancelled("c"), false},
      {ModelError::message_mapping("m"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_fallback_websocket_to_http(c.error), c.fallback) << c.error.display();
}

TEST_F(WebSocket, WorkerOutcomesAndCloseFrames) {
  struct Case {
    const char* name;
    Json steps;
    std::vector<std::string> items;  // a "*" suffix matches a prefix
    Json close_code;                 // as the stub records the client's close frame
    Json close_reason;
    std::optional<std::chrono::milliseconds> timeout = std::nullopt;
    Json pongs = Json::array();  // as the stub received them
  };
  const std::string rate = R"({"error":{"code":"other"},"status":429,"type":"error"})";
  // A frame over its bound fails like a message over its bound; the header alone tells.
  const std::string too_big =
      "error: transport failed: The WebSocket message exceeded the locally configured limit";
  const std::string frame_over = long_frame_header_hex(0x81, kMaxFrameBytes + 1);
  const std::string message_over = long_frame_header_hex(0x81, kMaxMessageBytes + 1);
  const std::string frame_at_limit = long_frame_header_hex(0x81, kMaxFrameBytes);
  const std::string continued = "0103616263" + long_frame_header_hex(0x80, kMaxFrameBytes + 1);
  const std::string completed_frame = short_text_frame_hex(kCompleted);
  const auto raw = [](std::string hex) { return Json{{"send_raw", std::move(hex)}}; };
  const std::vector<Case> cases = {
      {"completed", Json::array({kRecv, send(kCreated), send(R"({"delta":"hi","type":"x"})"), send(kCompleted)}),
       {kCreated, R"({"delta":"hi","type":"x"})", kCompleted}, 1000, "response completed"},
      {"server close frame", Json::array({kRecv, send(kCreated), Json{{"close", {4000, "bye"}}}}),
       // Beast answers the close frame from inside the read; the answer says "remote closed" (the
       // stub keeps no reason for an answer to its own close).
       {kCreated, "error: transport failed: websocket closed by server before response.completed"}, 1000, nullptr},
      {"end of stream", Json::array({kRecv, send(kCreated), Json{{"eof", true}}}),
       {kCreated, "error: transport failed: websocket closed before response.completed"}, nullptr, nullptr},
      {"not JSON", Json::array({kRecv, send("{not json")}), {"error: response parsing failed: invalid websocket JSON event: *"},
       1002, "protocol error"},
      {"binary", Json::array({kRecv, Json{{"send_binary", "abc"}}}),
       {"error: response parsing failed: unexpected binary websocket event"}, 1003, "unsupported data"},
      {"error envelope", Json::array({kRecv, send(kCreated), send(rate)}),
       {kCreated, "error: " + ModelError::provider_status(429, true, Json::parse(rate)).display()},
       1011, "provider terminal error"},
      {"failed response delivered first", Json::array({kRecv, send(R"({"type":"response.failed"})")}),
       {R"({"type":"response.failed"})"}, 1011, "provider terminal error"},
      {"status 200 and text status are events",
       Json::array({kRecv, send(R"({"status":200,"type":"error"})"), send(R"({"status":"429","type":"error"})"),
                    send(kCompleted)}),
       {R"({"status":200,"type":"error"})", R"({"status":"429","type":"error"})", kCompleted}, 1000,
       "response completed"},
      {"ping answered", Json::array({kRecv, Json{{"ping", "p1"}}, send(kCompleted)}), {kCompleted}, 1000,
       "response completed", std::nullopt, Json::array({"p1"})},
      {"invalid frame", Json::array({kRecv, send(kCreated), Json{{"invalid_frame", true}}}),
       {kCreated, "error: transport failed: *"}, 1011, "internal error"},
      {"receive timeout",
       // Each wait has its own limit: gaps of a third of it pass, a gap of three times it does not.
       Json::array({kRecv, Json{{"sleep_ms", 100}}, send(kCreated), Json{{"sleep_ms", 100}}, send(kCreated),
                    Json{{"sleep_ms", 900}}, send(kCompleted)}),
       {kCreated, kCreated, "error: transport failed: websocket receive timeout"}, 1011, "websocket timeout", 300ms},
      {"frame over 64 MiB", Json::array({kRecv, send(kCreated), raw(frame_over)}), {kCreated, too_big}, 1011,
       "internal error", 5s},
      {"message over 256 MiB", Json::array({kRecv, send(kCreated), raw(message_over)}), {kCreated, too_big},
       1011, "internal error", 5s},
      {"continuation over 64 MiB, its header in two writes",
       Json::array({kRecv, raw(continued.substr(0, 16)), Json{{"sleep_ms", 50}}, raw(continued.substr(16))}),
       {too_big}, 1011, "internal error", 5s},
      {"a frame whose first write is one byte",
       Json::array({kRecv, raw(completed_frame.substr(0, 2)), Json{{"sleep_ms", 50}}, raw(completed_frame.substr(2))}),
       {kCompleted}, 1000, "response completed"},
      {"frame of 64 MiB is read on",
       Json::array({kRecv, send(kCreated), raw(frame_at_limit), Json{{"eof", true}}}),
       {kCreated, "error: transport failed: websocket closed before response.completed"}, nullptr, nullptr,
       5s},
  };
  for (const auto& c : cases) {
    const std::string path = fmt::format("/ws/outcome/{}", &c - cases.data());
    stub().ws_script(path, Json::array({Json{{"steps", c.steps}}}));
    auto r = request(stub().url(path));
    r.headers = {{"Authorization", "Bearer t"}};
    if (c.timeout) r.timeout = *c.timeout;
    auto stream = async::block_on(send_websocket_event_stream_incremental(std::move(r)));
    ASSERT_TRUE(stream.has_value()) << c.name << ": " << stream.error().display();
    const auto items = drain(*stream);
    ASSERT_EQ(items.size(), c.items.size()) << c.name << ": " << Json(items).dump();
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string& expected = c.items[i];
      if (expected.ends_with('*')) {
        EXPECT_TRUE(items[i].starts_with(expected.substr(0, expected.size() - 1))) << c.name << ": " << items[i];
      } else {
        EXPECT_EQ(items[i], expected) << c.name;
      }
    }
    const Json connection = closed_connection(stub(), path);
    EXPECT_EQ(connection["close_code"], c.close_code) << c.name;
    if (!c.close_reason.is_null()) {
      EXPECT_EQ(connection["close_reason"], c.close_reason) << c.name;
    }
    EXPECT_EQ(connection["messages"], Json::array({R"({"model":"m","type":"response.create"})"})) << c.name;
    EXPECT_EQ(connection["pongs"], c.pongs) << c.name;
  }
}

TEST_F(WebSocket, ReaderGoneOrCancelled) {
  // The server sends one event and then nothing: without a timeout the worker waits for a token.
  stub().ws_script("/ws/dropped", Json::array({Json{{"steps", Json::array({kRecv, send(kCreated)})}}}));
  {
    auto stream = async::block_on(send_websocket_event_stream_incremental(request(stub().url("/ws/dropped"))));
    ASSERT_TRUE(stream.has_value());
    auto first = async::block_on(stream->recv());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(render(*first), kCreated);
  }
  const Json dropped = closed_connection(stub(), "/ws/dropped");
  EXPECT_EQ(dropped["close_code"], 1001);
  EXPECT_EQ(dropped["close_reason"], "receiver dropped");

  stub().ws_script("/ws/cancelled", Json::array({Json{{"steps", Json::array({kRecv, send(kCreated)})}}}));
  auto r = request(stub().url("/ws/cancelled"));
  core::CancellationToken token = r.cancellation_token;
  auto stream = async::block_on(send_websocket_event_stream_incremental(std::move(r)));
  ASSERT_TRUE(stream.has_value());
  auto first = async::block_on(stream->recv());
  ASSERT_TRUE(first.has_value());
  token.cancel();
  const Json cancelled = closed_connection(stub(), "/ws/cancelled");
  EXPECT_EQ(cancelled["close_code"], 1001);
  EXPECT_EQ(cancelled["close_reason"], "request cancelled");

  // A token cancelled before the call opens nothing.
  const auto handshakes = stub().ws()["handshakes"];
  auto before = request(stub().url("/ws/cancelled"));
  before.cancellation_token.cancel();
  auto refused = async::block_on(send_websocket_event_stream_incremental(std::move(before)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ModelError::cancelled("model websocket stream cancellation requested"));
  EXPECT_EQ(stub().ws()["handshakes"], handshakes);
}

TEST_F(WebSocket, ConnectFailuresAndHandshake) {
  // Refused upgrades carry their status and body.
  struct Refusal {
    int status;
    const char* body;
    bool retryable;
    Json parsed;
  };
  const std::vector<Refusal> refusals = {
      {401, R"({"error":"unauthorized"})", false, Json{{"error", "unauthorized"}}},
      {426, "upgrade required", false, "upgrade required"},
      {429, R"({"error":{"code":"rate"}})", true, Json{{"error", {{"code", "rate"}}}}},
  };
  for (const auto& c : refusals) {
    const std::string path = fmt::format("/ws/refused/{}", c.status);
    stub().ws_script(path, Json::array({Json{{"refuse", {{"status", c.status}, {"body", c.body}}}}}));
    auto result = async::block_on(send_websocket_event_stream_incremental(request(stub().url(path))));
    ASSERT_FALSE(result.has_value()) << c.status;
    EXPECT_EQ(result.error(), ModelError::provider_status(c.status, c.retryable, c.parsed)) << result.error().display();
  }

  // Bad headers fail before any connection is made.
  const auto handshakes = stub().ws()["handshakes"];
  auto bad = request(stub().url("/ws/headers"));
  bad.headers = {{"X-Line", "a\nb"}};
  auto failed = async::block_on(send_websocket_event_stream_incremental(std::move(bad)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(),
            "transport failed: invalid websocket header value for X-Line: failed to parse header value");
  EXPECT_EQ(stub().ws()["handshakes"], handshakes);

  // Request headers go on the upgrade request; one named like an upgrade header replaces it.
  stub().ws_script("/ws/headers", Json::array({Json{{"steps", Json::array({kRecv, send(kCompleted)})}}}));
  auto good = request(stub().url("/ws/headers?q=1"));
  good.headers = {{"Authorization", "Bearer t"}, {"X-Tab", "a\tb"}, {"upgrade", "WebSocket"}};
  auto stream = async::block_on(send_websocket_event_stream_incremental(std::move(good)));
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  EXPECT_EQ(drain(*stream), std::vector<std::string>{kCompleted});
  const Json connection = closed_connection(stub(), "/ws/headers");
  EXPECT_EQ(connection["target"], "/ws/headers?q=1");
  std::vector<std::string> upgrades;
  std::map<std::string, std::string> seen;
  for (const auto& pair : connection["headers"]) {
    const std::string name = base::ascii_lowercase(pair[0].get<std::string>());
    if (name == "upgrade") upgrades.push_back(pair[0].get<std::string>() + ": " + pair[1].get<std::string>());
    seen[name] = pair[1].get<std::string>();
  }
  EXPECT_EQ(upgrades, std::vector<std::string>{"upgrade: WebSocket"});
  EXPECT_EQ(seen["authorization"], "Bearer t");
  EXPECT_EQ(seen["x-tab"], "a\tb");

  // The guard blocks before anything is opened.
  model::guard::ALLOW_REAL_MODEL_REQUESTS = false;
  auto blocked = async::block_on(send_websocket_event_stream_incremental(request(stub().url("/ws/headers"))));
  model::guard::ALLOW_REAL_MODEL_REQUESTS = true;
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), ModelError::real_model_request_blocked(stub().url("/ws/headers")));
}

TEST_F(WebSocket, TlsTrustAndHostName) {
  testing::TestCertificates certificates;
  testing::HttpStub good(certificates.stub_arguments("server"));
  testing::HttpStub other(certificates.stub_arguments("other"));
  const Json session = Json::array({Json{{"steps", Json::array({kRecv, send(kCompleted)})}}});
  good.ws_script("/ws/tls", session);
  other.ws_script("/ws/tls", session);
  // Proxies pointing at a closed port play no part: the connection goes straight to the host.
  testing::ScopedEnvironment environment({{"SSL_CERT_FILE", (certificates.dir / "ca.pem").string()},
                                          {"SSL_CERT_DIR", std::nullopt},
                                          {"HTTPS_PROXY", "http://127.0.0.1:9"},
                                          {"ALL_PROXY", "http://127.0.0.1:9"}});
  auto stream = async::block_on(send_websocket_event_stream_incremental(request(good.url("/ws/tls"))));
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  EXPECT_EQ(drain(*stream), std::vector<std::string>{kCompleted});
  EXPECT_EQ(closed_connection(good, "/ws/tls")["close_reason"], "response completed");

  auto refused = async::block_on(send_websocket_event_stream_incremental(request(other.url("/ws/tls"))));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().starts_with("transport failed: failed to connect websocket: "))
      << refused.error().display();
  EXPECT_EQ(other.ws()["handshakes"], 0);
}

}  // namespace
}  // namespace quorvantis::transport::websocket
