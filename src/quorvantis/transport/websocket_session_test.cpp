#include "quorvantis/transport/websocket_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quorvantis/async/runtime.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/transport/websocket_testing.hpp"
#include "quorvantis/transport/stub_server_testing.hpp"

namespace quorvantis::transport::websocket {
namespace {

namespace asio = boost::asio;
using base::Json;
using websocket_testing::closed_connection;
using websocket_testing::connections;
using websocket_testing::drain;
using websocket_testing::kCompleted;
using websocket_testing::kCreated;
using websocket_testing::kRecv;
using websocket_testing::render;
using websocket_testing::request;
using websocket_testing::send;
using websocket_testing::stub;

Json turn_body(std::string name) { return Json{{"input", std::move(name)}, {"type", "response.create"}}; }

std::string body_text(const std::string& name) { return turn_body(name).dump(); }

ModelResult<ModelEventStream> turn(ModelWebSocketEventSession& session, std::string_view path, std::string name,
                                   std::map<std::string, std::string> headers = {}) {
  auto r = request(stub().url(path), turn_body(std::move(name)));
  r.headers = std::move(headers);
  return async::block_on(session.send_websocket_event_stream_incremental(std::move(r)));
}

std::vector<std::string> drained(ModelResult<ModelEventStream> stream) {
  EXPECT_TRUE(stream.has_value()) << stream.error().display();
  if (!stream) return {};
  return drain(*stream);
}

Json steps(std::initializer_list<Json> items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return Json{{"steps", std::move(list)}};
}

const std::vector<std::string> kDone = {kCompleted};

class ReusableWebSocketSession : public testing::SharedStubTest<stub> {};

TEST_F(ReusableWebSocketSession, ReusesWhileUrlAndHeadersStay) {
  stub().ws_script("/wss/reuse", Json::array({steps({kRecv, send(kCompleted), kRecv, send(kCompleted), kRecv,
                                                    send(kCompleted)}),
                                             steps({kRecv, send(kCompleted)})}));
  ReusableWebSocketEventSession session;
  const auto handshakes = stub().ws()["handshakes"].get<int>();
  EXPECT_EQ(drained(turn(session, "/wss/reuse", "a", {{"A", "1"}, {"B", "2"}})), kDone);
  std::map<std::string, std::string> reordered;
  reordered.emplace("B", "2");
  reordered.emplace("A", "1");
  EXPECT_EQ(drained(turn(session, "/wss/reuse", "b", reordered)), kDone);
  EXPECT_EQ(stub().ws()["handshakes"], handshakes + 1);
  // One changed value: the first connection is closed and a new one opened.
  EXPECT_EQ(drained(turn(session, "/wss/reuse", "c", {{"A", "1"}, {"B", "3"}})), kDone);
  EXPECT_EQ(stub().ws()["handshakes"], handshakes + 2);
  const Json first = closed_connection(stub(), "/wss/reuse", 0);
  EXPECT_EQ(first["messages"], Json::array({body_text("a"), body_text("b")}));
  EXPECT_EQ(first["close_code"], 1000);
  EXPECT_EQ(first["close_reason"], "session closed");
  EXPECT_EQ(connections(stub(), "/wss/reuse")[1]["messages"], Json::array({body_text("c")}));
}

TEST_F(ReusableWebSocketSession, ReconnectsAfterFailures) {
  // A failed response, a connect timeout and a body that cannot be sent each leave the session
  // empty, and the next turn connects again.
  stub().ws_script("/wss/failures", Json::array({steps({kRecv, send(R"({"type":"response.failed"})")}),
                                                Json{{"delay_ms", 400}, {"steps", Json::array()}},
                                                steps({}), steps({kRecv, send(kCompleted)})}));
  ReusableWebSocketEventSession session;
  EXPECT_EQ(drained(turn(session, "/wss/failures", "a")), std::vector<std::string>{R"({"type":"response.failed"})"});
  const Json failed = closed_connection(stub(), "/wss/failures", 0);
  EXPECT_EQ(failed["close_code"], 1011);
  EXPECT_EQ(failed["close_reason"], "provider terminal error");

  auto slow = request(stub().url("/wss/failures"), turn_body("b"));
  slow.timeout = std::chrono::milliseconds(100);
  auto timed_out = async::block_on(session.send_websocket_event_stream_incremental(std::move(slow)));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().display(), "transport failed: websocket connect timeout");

  // Text that is not UTF-8 cannot be written as JSON: the send fails after connecting.
  auto unsendable = async::block_on(session.send_websocket_event_stream_incremental(
      request(stub().url("/wss/failures"), Json{{"input", "\xff"}})));
  ASSERT_FALSE(unsendable.has_value());
  EXPECT_TRUE(unsendable.error().display().starts_with("transport failed: failed to encode websocket request body: "))
      << unsendable.error().display();
  EXPECT_EQ(drained(turn(session, "/wss/failures", "c")), kDone);
  const auto opened = connections(stub(), "/wss/failures");
  ASSERT_GE(opened.size(), 3u);
  EXPECT_EQ(opened.back()["messages"], Json::array({body_text("c")}));
}

TEST_F(ReusableWebSocketSession, Reset) {
  stub().ws_script("/wss/reset", Json::array({steps({kRecv, send(kCompleted)}),
                                             steps({kRecv, send(kCreated), Json{{"wait", "reset-go"}},
                                                    send(kCompleted)})}));
  ReusableWebSocketEventSession session;
  const auto handshakes = stub().ws()["handshakes"].get<int>();
  async::block_on(session.reset());  // empty: nothing to close
  EXPECT_EQ(stub().ws()["handshakes"], handshakes);
  EXPECT_EQ(drained(turn(session, "/wss/reset", "a")), kDone);
  async::block_on(session.reset());
  const Json idle = closed_connection(stub(), "/wss/reset", 0);
  EXPECT_EQ(idle["close_code"], 1000);
  EXPECT_EQ(idle["close_reason"], "session closed");

  // During a streaming turn, reset waits for the turn to end.
  auto stream = turn(session, "/wss/reset", "b");
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(render(*async::block_on(stream->recv())), kCreated);
  auto reset = async::spawn(session.reset());
  EXPECT_FALSE(reset.is_finished());
  stub().signal("reset-go");
  EXPECT_EQ(drain(*stream), kDone);
  async::block_on(reset.join());
  const Json second = closed_connection(stub(), "/wss/reset", 1);
  EXPECT_EQ(second["close_reason"], "session closed");
  EXPECT_EQ(stub().ws()["handshakes"], handshakes + 2);
}

TEST_F(ReusableWebSocketSession, QueuedTurnsTakeTheConnectionInArrivalOrder) {
  stub().ws_script("/wss/queue", Json::array({steps({kRecv, send(kCreated), Json{{"wait", "queue-go"}},
                                                    send(kCompleted), kRecv, send(kCompleted), kRecv,
                                                    send(kCompleted)})}));
  ReusableWebSocketEventSession session;
  auto first = turn(session, "/wss/queue", "a");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(render(*async::block_on(first->recv())), kCreated);
  // One coroutine starts b and then c: b reaches the lock first, then c.
  auto queued = async::spawn([](ModelWebSocketEventSession& s) -> asio::awaitable<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto b = request(stub().url("/wss/queue"), turn_body("b"));
    auto c = request(stub().url("/wss/queue"), turn_body("c"));
    auto [second, third] =
        co_await (s.send_websocket_event_stream_incremental(std::move(b)) &&
                  s.send_websocket_event_stream_incremental(std::move(c)));
    std::vector<std::string> items;
    for (auto* stream : {&second, &third}) {
      if (!*stream) co_return std::vector<std::string>{(*stream).error().display()};
      while (auto item = co_await (*stream)->recv()) items.push_back(render(*item));
    }
    co_return items;
  }(session));
  EXPECT_FALSE(queued.is_finished());
  stub().signal("queue-go");
  EXPECT_EQ(drain(*first), kDone);
  auto later = async::block_on(queued.join());
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, (std::vector<std::string>{kCompleted, kCompleted}));
  const auto opened = connections(stub(), "/wss/queue");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["messages"], Json::array({body_text("a"), body_text("b"), body_text("c")}));
}

TEST_F(ReusableWebSocketSession, DroppingTheReaderOrTheSession) {
  stub().ws_script("/wss/drop", Json::array({steps({kRecv, send(kCreated)}),
                                            steps({kRecv, send(kCreated), Json{{"wait", "drop-go"}},
                                                   send(kCompleted)})}));
  auto session = std::make_unique<ReusableWebSocketEventSession>();
  {
    auto stream = turn(*session, "/wss/drop", "a");
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(render(*async::block_on(stream->recv())), kCreated);
  }
  const Json dropped = closed_connection(stub(), "/wss/drop", 0);
  EXPECT_EQ(dropped["close_code"], 1001);
  EXPECT_EQ(dropped["close_reason"], "receiver dropped");

  // The session dropped mid-response (on a runtime thread): the response still reaches its end.
  auto stream = turn(*session, "/wss/drop", "b");
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(render(*async::block_on(stream->recv())), kCreated);
  async::block_on([](std::unique_ptr<ReusableWebSocketEventSession> owned) -> asio::awaitable<void> {
    owned.reset();
    co_return;
  }(std::move(session)));
  stub().signal("drop-go");
  EXPECT_EQ(drain(*stream), kDone);
  const Json closed = closed_connection(stub(), "/wss/drop", 1);
  EXPECT_EQ(closed["close_code"], 1000);
  EXPECT_EQ(closed["close_reason"], "session closed");
}

}  // namespace
}  // namespace quorvantis::transport::websocket
