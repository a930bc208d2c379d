#include "quorvantis/model_client/run_session.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/runtime.hpp"
#include "quorvantis/model_client/sleeper_testing.hpp"
#include "quorvantis/providers/provider_testing.hpp"
#include "quorvantis/transport/diagnostics.hpp"
#include "quorvantis/transport/stub_server_testing.hpp"
#include "quorvantis/transport/websocket_testing.hpp"

namespace quorvantis::model_client {
namespace {

using base::Json;
using model::ModelError;
using model::ModelResult;
using model::ProtocolFamily;
using transport::DefaultHttpClient;
using transport::HttpRequest;
using transport::kTransportFallback;
using transport::kTransportSelected;
using transport::ModelEventStream;
using transport::NetworkEnvironment;
using transport::testing::RecordingSleeper;
using transport::transport_selected_diagnostic;
using transport::websocket_testing::connections;
using transport::websocket_testing::kRecv;
using transport::websocket_testing::send;
using transport::websocket_testing::stub;
using transport::WebSocketTurn;
using namespace std::chrono_literals;

const std::string kCreated = R"({"type":"response.created"})";

std::string delta(std::string_view text) { return Json{{"type", "response.output_text.delta"}, {"delta", text}}.dump(); }

// A completed reply of one assistant message; an empty id leaves the response without one.
std::string completed(std::string_view id, std::string_view text) {
  Json message = {{"type", "message"},
                  {"id", "msg_" + std::string(text)},
                  {"role", "assistant"},
                  {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}};
  Json response = {{"output", Json::array({message})}};
  if (!id.empty()) response["id"] = id;
  return Json{{"type", "response.completed"}, {"response", response}}.dump();
}

Json ws_session(std::initializer_list<Json> steps) {
  Json list = Json::array();
  for (const auto& step : steps) list.push_back(step);
  return Json{{"steps", std::move(list)}};
}
Json refuse(int status) { return Json{{"refuse", {{"status", status}, {"body", R"({"error":"no"})"}}}}; }

Json sse_reply(const std::vector<std::string>& events) {
  std::string body;
  for (const auto& event : events) body += "data: " + event + "\n\n";
  return Json{{"status", 200}, {"headers", Json::array({{"Content-Type", "text/event-stream"}})}, {"body", body}};
}

std::string render(const model::ModelStreamItem& item) {
  if (!item) return "error: " + item.error().display();
  if (const auto* diagnostic = std::get_if<model::StreamDiagnostic>(&*item)) return diagnostic->kind;
  if (const auto* response = std::get_if<model::ModelResponse>(&*item)) return "final " + response->text_output();
  if (const auto* part = std::get_if<model::PartDelta>(&*item)) return "delta " + part->as_text();
  return std::holds_alternative<model::PartStart>(*item) ? "start" : "end";
}

std::vector<std::string> drain(model::ModelResponseEventStream& stream) {
  std::vector<std::string> items;
  while (auto item = async::block_on(stream.recv())) items.push_back(render(*item));
  return items;
}

// Blocks on a streamed call; the result wrapped so the waiting side can default-construct it.
ModelResult<model::ModelResponseEventStream> wait_for(model::ModelTask<model::ModelResponseEventStream> task) {
  auto wrapped = [](model::ModelTask<model::ModelResponseEventStream> inner)
      -> boost::asio::awaitable<std::optional<ModelResult<model::ModelResponseEventStream>>> {
    auto result = co_await std::move(inner);
    co_return std::move(result);
  };
  return std::move(*async::block_on(wrapped(std::move(task))));
}

HttpRequest fallback_request(std::string_view path) {
  HttpRequest request;
  request.url = stub().url(path);
  request.body = Json::object();
  return request;
}

std::vector<std::string> drained(ModelResult<model::ModelResponseEventStream> stream) {
  if (!stream) return {"returned: " + stream.error().display()};
  return drain(*stream);
}

const std::vector<std::string> kHelloReply = {"start", "delta Hello", "end", "final Hello"};

std::size_t http_requests(std::string_view path) {
  std::size_t count = 0;
  const Json all = stub().requests();
  for (const auto& recorded : all) count += recorded["path"] == path ? 1 : 0;
  return count;
}

// The websocket messages the stub received on `path`, over every connection, parsed.
std::vector<Json> ws_messages(std::string_view path) {
  std::vector<Json> messages;
  for (const auto& connection : connections(stub(), path)) {
    for (const auto& text : connection["messages"]) messages.push_back(Json::parse(text.get<std::string>()));
  }
  return messages;
}

model::ModelMessage user(const std::string& text, std::string_view instructions = "") {
  auto history = providers::testing::history(
      R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":")" + text + R"("}]}]}])");
  auto& request = std::get<model::ModelRequest>(history.at(0));
  if (!instructions.empty()) request.instructions = std::string(instructions);
  return history.at(0);
}

// A Responses client on the loopback stub under `base` (the endpoint is `base` + "/responses"),
// with a run session.
struct Harness {
  explicit Harness(std::string base, std::string provider = "codex",
                   ProtocolFamily family = ProtocolFamily::open_ai_responses) {
    path = base + "/responses";
    auto http = DefaultHttpClient::create(NetworkEnvironment{}, async::shared_runtime().executor());
    client = std::make_shared<ProtocolModelClient>(
        ProtocolModelClient(std::move(provider), "m-1", model::ModelProfile::for_protocol(family),
                            model::HttpModelConfig(stub().url(base), "responses"), *http)
            .with_sleeper(sleeper));
    session = client->start_run_session();
  }

  ProtocolModelClientRunSession& run() { return static_cast<ProtocolModelClientRunSession&>(*session); }

  model::ModelCall call(std::vector<model::ModelMessage> history, std::string_view settings = "",
                        model::ModelRequestParameters params = {}) {
    return model::ModelCall(std::move(history), providers::testing::settings(settings), std::move(params),
                            model::ModelRequestContext(core::RunId("run_1"), core::ConversationId("conv_1"))
                                .with_cancellation_token(token));
  }
  ModelResult<model::ModelResponseEventStream> turn(std::vector<model::ModelMessage> history,
                                                    std::string_view settings = "",
                                                    model::ModelRequestParameters params = {}) {
    return wait_for(session->request_stream_incremental(call(std::move(history), settings, std::move(params))));
  }
  std::optional<std::string> recorded_response_id() {
    std::lock_guard lock(run().last_response()->mutex);
    const auto& last = run().last_response()->last_response;
    return last ? std::optional<std::string>(last->response_id) : std::nullopt;
  }
  bool slot_failed() {
    std::lock_guard lock(run().last_response()->mutex);
    return run().last_response()->failed;
  }

  std::string path;
  core::CancellationToken token;
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  std::shared_ptr<ProtocolModelClient> client;
  std::unique_ptr<model::ModelRunSession> session;
};

template <class Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class RunSession : public transport::testing::SharedStubTest<stub> {};

TEST_F(RunSession, ChoosesTheTransport) {
  using T = ResponseTransport;
  struct Case {
    const char* settings;
    const char* provider;
    Json metadata;
    bool disabled;
    T expected;
  };
  const auto mode = [](const char* value) {
    return std::string(R"({"provider_settings":{"openai_responses":{"stream_transport":")") + value + "\"}}}";
  };
  const std::string http = mode("http");
  const std::string web_socket = mode("web_socket");
  const std::string automatic = mode("auto");
  const std::vector<Case> cases = {
      {"", "codex", Json::object(), false, T::websocket_with_fallback},
      {"", "acme", {{"oauth_provider", "codex"}}, false, T::websocket_with_fallback},
      {"", "acme", {{"oauth_provider", "Codex"}}, false, T::http},
      {"", "openai", Json::object(), false, T::http},
      {"{}", "codex", Json::object(), false, T::websocket_with_fallback},
      {http.c_str(), "codex", Json::object(), false, T::http},
      {web_socket.c_str(), "openai", Json::object(), false, T::websocket},
      {automatic.c_str(), "openai", Json::object(), false, T::websocket_with_fallback},
      // After a fallback: "auto" goes over HTTP, "web_socket" stays.
      {"", "codex", Json::object(), true, T::http},
      {automatic.c_str(), "openai", Json::object(), true, T::http},
      {web_socket.c_str(), "codex", Json::object(), true, T::websocket},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_response_transport(providers::testing::settings(c.settings), c.provider, c.metadata, c.disabled),
              c.expected)
        << c.settings << " " << c.provider << " " << c.metadata.dump() << " " << c.disabled;
  }
}

TEST_F(RunSession, OtherFamiliesAnswerWithOneFinalResult) {
  Harness h("/rs/anthropic", "anthropic", ProtocolFamily::anthropic_messages);
  const std::string reply = providers::testing::fixture("anthropic/thinking_text_tool_use_reply.json");
  stub().script(h.path, Json::array({Json{{"status", 200}, {"body", reply}}, Json{{"status", 400}, {"body", "{}"}}}));
  auto stream = h.turn({user("hi")});
  ASSERT_TRUE(stream.has_value());
  auto item = async::block_on(stream->recv());
  ASSERT_TRUE(item && item->has_value());
  EXPECT_TRUE(std::holds_alternative<model::ModelResponse>(**item));
  EXPECT_FALSE(async::block_on(stream->recv()).has_value());
  EXPECT_EQ(h.turn({user("hi")}).error().display(), "provider status 400: {}");
}

// Two turns of one run: the first, then `second` built from the first's reply. Returns the two
// messages the websocket received and the number of connections.
struct FollowUp {
  std::string title;
  std::vector<Json> sessions;  // the websocket script
  // Between the turns, with the first turn's response; returns the second history.
  std::function<std::vector<model::ModelMessage>(Harness&, const model::ModelResponse&)> second;
  model::ModelRequestParameters second_params;
  bool cut;  // the second turn goes out as a continuation
  std::size_t connections;
};

TEST_F(RunSession, FollowUpTurnsSendOnlyTheNewInput) {
  const Json first_turn_then_second = ws_session(
      {kRecv, send(kCreated), send(completed("resp_1", "one")), kRecv, send(completed("resp_2", "two"))});
  const Json one_turn = ws_session({kRecv, send(completed("resp_2", "two"))});
  const auto next = [](std::vector<model::ModelMessage> extra) {
    return [extra](Harness&, const model::ModelResponse& reply) {
      std::vector<model::ModelMessage> history = {user("first"), reply};
      history.insert(history.end(), extra.begin(), extra.end());
      return history;
    };
  };
  model::ModelRequestParameters header_params;
  header_params.http.headers["X-Turn"] = "2";
  const std::vector<FollowUp> cases = {
      {"a new user item", {first_turn_then_second}, next({user("second")}), {}, true, 1},
      {"nothing new", {first_turn_then_second}, next({}), {}, true, 1},
      {"changed instructions", {first_turn_then_second}, next({user("second", "Be brief.")}), {}, false, 1},
      {"no response id",
       {ws_session({kRecv, send(completed("", "one")), kRecv, send(completed("resp_2", "two"))})},
       next({user("second")}),
       {},
       false,
       1},
      {"a failed turn in between",
       {ws_session({kRecv, send(completed("resp_1", "one")), kRecv, send(R"({"type":"response.failed"})")}), one_turn},
       [](Harness& h, const model::ModelResponse& reply) {
         EXPECT_TRUE(drained(h.turn({user("first"), reply, user("oops")})).back().starts_with("error: "));
         return std::vector<model::ModelMessage>{user("first"), reply, user("second")};
       },
       {},
       false,
       2},
      {"closed in between",
       {ws_session({kRecv, send(completed("resp_1", "one"))}), one_turn},
       [](Harness& h, const model::ModelResponse& reply) {
         async::block_on(h.session->close());
         return std::vector<model::ModelMessage>{user("first"), reply, user("second")};
       },
       {},
       false,
       2},
      // A changed header opens a new connection, which does not know the first response.
      {"a changed header", {ws_session({kRecv, send(completed("resp_1", "one"))}), one_turn},
       next({user("second")}), header_params, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Harness h("/rs/follow/" + std::to_string(&c - cases.data()));
    stub().ws_script(h.path, Json(c.sessions));
    auto first = h.turn({user("first")});
    ASSERT_TRUE(first.has_value()) << first.error().display();
    // The final response is recorded before the caller sees it.
    std::optional<model::ModelResponse> reply;
    while (auto item = async::block_on(first->recv())) {
      ASSERT_TRUE(item->has_value()) << item->error().display();
      if (auto* response = std::get_if<model::ModelResponse>(&**item)) {
        reply = *response;
        EXPECT_EQ(h.recorded_response_id(), reply->provider->response_id.value_or(""));
      }
    }
    ASSERT_TRUE(reply.has_value());
    const auto history = c.second(h, *reply);
    auto second = async::block_on(h.session->request_stream_final(h.call(history, "", c.second_params)));
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(second->text_output(), "two");

    const auto messages = ws_messages(h.path);
    ASSERT_GE(messages.size(), 2u);
    const Json& sent = messages.back();
    EXPECT_EQ(connections(stub(), h.path).size(), c.connections);
    EXPECT_EQ(sent["type"], "response.create");
    if (c.cut) {
      EXPECT_EQ(sent["previous_response_id"], "resp_1");
      // Only the items after the first reply: the new user item, or nothing.
      ASSERT_EQ(sent["input"].size(), history.size() - 2) << sent.dump();
      if (history.size() == 3) {
        EXPECT_NE(sent["input"][0].dump().find("second"), std::string::npos) << sent.dump();
      }
    } else {
      EXPECT_FALSE(sent.contains("previous_response_id")) << sent.dump();
      EXPECT_EQ(sent["input"].size(), 3u) << sent.dump();
    }
  }
}

// What the caller sees for each way a turn can go.
TEST_F(RunSession, DeliversEachOutcomeInOrder) {
  const std::string selected(kTransportSelected);
  const std::string fallback(kTransportFallback);
  const Json http_hello = sse_reply({kCreated, delta("Hello"), completed("resp_h", "Hello")});
  struct Case {
    std::string title;
    std::string settings;
    std::string provider;
    Json ws;
    std::vector<std::string> items;
    std::size_t http;  // requests sent over HTTP
  };
  const std::string web_socket = R"({"provider_settings":{"openai_responses":{"stream_transport":"web_socket"}}})";
  const std::string closed = "error: transport failed: websocket closed by server before response.completed";
  const std::vector<Case> cases = {
      {"completes over the websocket", "", "codex",
       ws_session({kRecv, send(kCreated), send(delta("Hello")), send(completed("resp_1", "Hello"))}),
       {selected, "start", "delta Hello", "end", "final Hello"}, 0},
      {"fails before model events and falls back", "", "codex",
       ws_session({kRecv, send(kCreated), Json{{"close", {1000, "bye"}}}}),
       {selected, fallback, "start", "delta Hello", "end", "final Hello"}, 1},
      {"fails before model events without a fallback plan", web_socket, "codex",
       ws_session({kRecv, send(kCreated), Json{{"close", {1000, "bye"}}}}), {selected, closed}, 0},
      {"fails before model events in a way that does not fall back", "", "codex",
       ws_session({kRecv, send(R"({"type":"error","status":400,"error":{"code":"bad"}})")}),
       {selected, R"(error: provider status 400: {"error":{"code":"bad"},"status":400,"type":"error"})"}, 0},
      {"fails after model events", "", "codex",
       ws_session({kRecv, send(delta("Hel")), Json{{"close", {1000, "bye"}}}}), {selected, "start", "delta Hel", closed},
       0},
      {"cannot open and falls back", "", "codex", refuse(426),
       {selected, fallback, "start", "delta Hello", "end", "final Hello"}, 1},
      {"cannot open and does not fall back", "", "codex", refuse(404),
       {selected, R"(error: provider status 404: {"error":"no"})"}, 0},
      {"over HTTP", "", "openai", Json(), {"start", "delta Hello", "end", "final Hello"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Harness h("/rs/outcome/" + std::to_string(&c - cases.data()), c.provider);
    if (!c.ws.is_null()) stub().ws_script(h.path, Json::array({c.ws}));
    stub().script(h.path, Json::array({http_hello}));
    EXPECT_EQ(drained(h.turn({user("hi")}, c.settings)), c.items);
    EXPECT_EQ(http_requests(h.path), c.http);
    // What goes over HTTP, a fallback too, is the whole turn: its input items with the rest.
    for (const auto& recorded : stub().requests()) {
      if (recorded["path"] != h.path) continue;
      const Json sent = Json::parse(recorded["body"].get<std::string>());
      EXPECT_NE(sent.value("input", Json()).dump().find(R"("hi")"), std::string::npos) << sent.dump();
    }
    // Only a fallback turns the websocket off for the run, and every failure fails the slot.
    EXPECT_EQ(h.run().websocket_disabled(), c.items.size() > 1 && c.items[1] == fallback);
    EXPECT_EQ(h.slot_failed(), c.items.back().starts_with("error") || h.run().websocket_disabled());
  }
}

TEST_F(RunSession, RetriesTheWebsocketUnderThePolicy) {
  // A rate-limit answer right after "response.created": the socket is reset and the turn sent
  // again after the back-off; the caller sees only the second attempt.
  Harness limited("/rs/retry/limited");
  stub().ws_script(limited.path,
                   Json::array({ws_session({kRecv, send(kCreated), send(R"({"type":"error","status":429})")}),
                                ws_session({kRecv, send(kCreated), send(delta("Hello")),
                                            send(completed("resp_1", "Hello"))})}));
  EXPECT_EQ(drained(limited.turn({user("hi")})),
            (std::vector<std::string>{std::string(kTransportSelected), "start", "delta Hello", "end", "final Hello"}));
  EXPECT_EQ(limited.sleeper->waits(), std::vector<long>{250});
  EXPECT_EQ(connections(stub(), limited.path).size(), 2u);

  // Every attempt refused with a retryable status: the last failure, wrapped.
  const std::string web_socket = R"({"provider_settings":{"openai_responses":{"stream_transport":"web_socket"}}})";
  Harness refused("/rs/retry/refused");
  stub().ws_script(refused.path, Json::array({refuse(503)}));
  EXPECT_EQ(refused.turn({user("hi")}, web_socket).error().display(),
            R"(retry attempts exhausted after 5 attempts: provider status 503: {"error":"no"})");
  EXPECT_EQ(refused.sleeper->waits(), (std::vector<long>{250, 500, 1000, 2000}));
  EXPECT_TRUE(refused.slot_failed());

  // A status that is not retried: one attempt, no wait.
  Harness rejected("/rs/retry/rejected");
  stub().ws_script(rejected.path, Json::array({refuse(400)}));
  EXPECT_EQ(rejected.turn({user("hi")}, web_socket).error().display(), R"(provider status 400: {"error":"no"})");
  EXPECT_TRUE(rejected.sleeper->waits().empty());

  // A fallback whose HTTP attempts all fail.
  Harness exhausted("/rs/retry/fallback");
  stub().ws_script(exhausted.path, Json::array({refuse(426)}));
  stub().script(exhausted.path, Json::array({Json{{"status", 503}, {"body", R"({"error":"busy"})"}}}));
  EXPECT_EQ(drained(exhausted.turn({user("hi")})),
            (std::vector<std::string>{
                std::string(kTransportSelected), std::string(kTransportFallback),
                R"(error: retry attempts exhausted after 5 attempts: provider status 503: {"error":"busy"})"}));
  EXPECT_EQ(http_requests(exhausted.path), 5u);
}

TEST_F(RunSession, CancellationAndEarlyEndsNeverFallBack) {
  Harness h("/rs/cancel");
  // An event that ends the rate-limit probe but gives no record, then silence.
  stub().ws_script(h.path, Json::array({ws_session(
                               {kRecv, send(kCreated), send(R"({"type":"response.noted"})"), Json{{"wait", "rs-cancel"}}})}));
  stub().script(h.path, Json::array({sse_reply({completed("resp_h", "late")})}));
  auto stream = h.turn({user("hi")});
  ASSERT_TRUE(stream.has_value());
  auto selected = async::block_on(stream->recv());
  ASSERT_TRUE(selected && selected->has_value());
  h.token.cancel();
  auto cancelled = async::block_on(stream->recv());
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(render(*cancelled), "error: model request cancelled: model stream cancellation requested");
  EXPECT_TRUE(eventually([&] { return h.slot_failed(); }));
  EXPECT_FALSE(h.run().websocket_disabled());
  stub().signal("rs-cancel");
  EXPECT_EQ(http_requests(h.path), 0u);

  // A websocket stream that simply ends before "response.completed".
  Harness early("/rs/early");
  stub().script(early.path, Json::array({sse_reply({completed("resp_h", "late")})}));
  auto raw = ModelEventStream::channel(early.token);
  auto plan = early.run().required_fallback_plan(fallback_request(early.path));
  ASSERT_TRUE(plan.has_value());
  auto session_stream =
      canonical_openai_response_stream_for_session(WebSocketTurn{std::move(raw.second), 0, std::nullopt}, early.token,
                                                   std::nullopt, early.run().last_response(), std::nullopt,
                                                   std::move(*plan));
  (void)async::block_on(raw.first.send(Json::parse(kCreated)));
  { auto finished = std::move(raw.first); }
  EXPECT_EQ(drain(session_stream),
            std::vector<std::string>{"error: response parsing failed: missing response.completed event"});
  EXPECT_FALSE(early.run().websocket_disabled());
  EXPECT_TRUE(early.slot_failed());
  EXPECT_EQ(http_requests(early.path), 0u);

  EXPECT_EQ(early.run().required_fallback_plan(std::nullopt).error().display(),
            "transport failed: HTTP request is required for websocket fallback");
}

TEST_F(RunSession, ACallerThatIsGoneStopsTheTurn) {
  // Dropping the stream mid-reply closes the websocket at once and records nothing.
  Harness open("/rs/dropped");
  stub().ws_script(open.path, Json::array({ws_session({kRecv, send(delta("Hel")), Json{{"wait", "rs-dropped"}}})}));
  {
    auto stream = open.turn({user("hi")});
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(async::block_on(stream->recv()).has_value());
  }
  stub().signal("rs-dropped");
  const Json closed = transport::websocket_testing::closed_connection(stub(), open.path);
  EXPECT_EQ(closed["close_code"], 1001);
  EXPECT_EQ(closed["close_reason"], "receiver dropped");
  EXPECT_FALSE(open.recorded_response_id().has_value());

  // A websocket failure after the caller left: no paid HTTP request on its behalf.
  Harness h("/rs/gone");
  stub().script(h.path, Json::array({sse_reply({completed("resp_h", "unwanted")})}));
  auto raw = ModelEventStream::channel(h.token);
  auto plan = h.run().required_fallback_plan(fallback_request(h.path));
  ASSERT_TRUE(plan.has_value());
  std::optional<model::ModelResponseEventStream> stream = canonical_openai_response_stream_for_session(
      WebSocketTurn{std::move(raw.second), 0, std::nullopt}, h.token,
      transport_selected_diagnostic("codex", "m-1", "websocket"), h.run().last_response(), std::nullopt,
      std::move(*plan));
  ASSERT_TRUE(async::block_on(stream->recv()).has_value());
  stream.reset();
  (void)async::block_on(raw.first.send(std::unexpected(ModelError::transport("websocket closed"))));
  // The plan's last holder is the task: once the sleeper is ours alone, the task has ended.
  EXPECT_TRUE(eventually([&] { return h.sleeper.use_count() == 2; }));  // ours and the client's
  EXPECT_TRUE(h.run().websocket_disabled());
  EXPECT_TRUE(h.slot_failed());
  EXPECT_EQ(http_requests(h.path), 0u);
}

}  // namespace
}  // namespace quorvantis::model_client
