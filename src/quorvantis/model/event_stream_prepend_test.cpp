#include "quorvantis/async/sleep.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/model/event_stream_prepend.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "quorvantis/model/retry_loop.hpp"

namespace quorvantis::transport {
namespace {

namespace asio = boost::asio;
using base::Json;
using model::ModelError;

using async::run_local;

// A stream whose producer queued `items` and then either ended or went silent (a transport that
// never answers: its sender is kept alive for the rest of the test binary).
ModelEventStream stream_of(std::vector<ModelEventItem> items, bool hang_at_end = false,
                           core::CancellationToken token = {}) {
  static std::vector<ModelEventStream::Sender> silent;
  auto [sender, stream] = ModelEventStream::channel(token, items.size() + 1);
  for (auto& item : items) EXPECT_TRUE(sender.try_send(std::move(item)).has_value());
  if (hang_at_end) silent.push_back(std::move(sender));
  return std::move(stream);
}

Json event(const char* type) { return Json{{"type", type}}; }

// Everything the stream still yields, in order; errors as their display text.
std::vector<Json> drain(ModelEventStream& stream) {
  return run_local([&]() -> asio::awaitable<std::vector<Json>> {
    std::vector<Json> seen;
    while (auto item = co_await stream.recv()) {
      auto value = take_event_json(std::move(*item));
      seen.push_back(value ? std::move(*value) : Json("error: " + value.error().display()));
    }
    co_return seen;
  }());
}

TEST(ModelEventStream, PrependedItemsComeFirstInOrder) {
  auto stream = stream_of({event("c"), event("d")});
  stream = prepend_events(std::move(stream), {event("b")});
  stream = prepend_events(std::move(stream),
                          {event("x"), std::unexpected(ModelError::transport("t")), event("y")});
  EXPECT_EQ(drain(stream), (std::vector<Json>{event("x"), "error: transport failed: t", event("y"),
                                              event("b"), event("c"), event("d")}));
}

TEST(ModelEventStream, CancellationWinsOverPendingAndQueuedItems) {
  core::CancellationToken token;
  auto stream = prepend_events(stream_of({event("queued")}, false, token), {event("pending")});
  token.cancel();
  const std::vector<Json> cancelled(3, "error: model request cancelled: model event stream cancellation requested");
  EXPECT_EQ(run_local([&]() -> asio::awaitable<std::vector<Json>> {
              std::vector<Json> seen;
              for (int i = 0; i < 3; ++i) {
                auto item = co_await stream.recv();
                seen.push_back(item && !item->has_value() ? Json("error: " + item->error().display()) : Json());
              }
              co_return seen;
            }()),
            cancelled);
}

// A producer hands over what one read completed with one channel operation: a burst larger than
// the channel's room goes in without waiting for the reader, and arrives whole and in order.
TEST(ModelEventStream, ABatchTakesOneSlotOfTheChannel) {
  auto [sender, stream] = ModelEventStream::channel(core::CancellationToken{}, 1);
  std::vector<ModelEventItem> burst;
  std::vector<Json> expected;
  for (int i = 0; i < 100; ++i) {
    Json value = {{"type", "delta"}, {"n", i}};
    burst.emplace_back(value);
    expected.push_back(std::move(value));
  }
  EXPECT_TRUE(run_local(sender.send_batch(burst)));
  EXPECT_TRUE(burst.empty());
  auto full = sender.try_send(event("next"));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, async::TrySendError<ModelEventItem>::Kind::full);
  EXPECT_EQ(take_event_json(std::move(full.error().value)), event("next"));
  { auto done = std::move(sender); }
  EXPECT_EQ(drain(stream), expected);
}

// Items pushed back while a batch is half read come before the rest of it, also once the stream
// has been moved.
TEST(ModelEventStream, PushedBackItemsGoBeforeTheRestOfABatchBeingRead) {
  auto [sender, stream] = ModelEventStream::channel(core::CancellationToken{}, 2);
  std::vector<ModelEventItem> batch;
  for (const char* type : {"a", "b", "c"}) batch.emplace_back(event(type));
  EXPECT_TRUE(run_local(sender.send_batch(batch)));
  batch.emplace_back(event("d"));
  EXPECT_TRUE(run_local(sender.send_batch(batch)));
  { auto done = std::move(sender); }
  const auto first = run_local(stream.recv());
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(take_event_json(*first), event("a"));
  ModelEventStream moved = prepend_events(std::move(stream), {event("x")});
  EXPECT_EQ(drain(moved), (std::vector<Json>{event("x"), event("b"), event("c"), event("d")}));
}

TEST(ModelEventStream, DroppingCancelsTheDropTokenAndRefusesTheProducer) {
  core::CancellationToken on_drop;
  auto [sender, receiver] = ModelEventStream::open_channel();
  std::optional<ModelEventStream> stream(std::in_place, std::move(receiver), core::CancellationToken{}, on_drop);
  // Moving the stream hands the duty on; only the last owner's drop counts.
  ModelEventStream moved = std::move(*stream);
  stream.reset();
  EXPECT_FALSE(on_drop.is_cancelled());
  { ModelEventStream gone = std::move(moved); }
  EXPECT_TRUE(on_drop.is_cancelled());
  EXPECT_FALSE(run_local(sender.send(event("late"))).has_value());
}

// An event's data travels as text and is read where a value is wanted: once, in place, with the
// error a producer that read it would have given.
TEST(ModelEvent, DataIsReadByTheConsumerOnce) {
  struct Case {
    std::string data;
    Json value;  // for an error, the start of its display text
  };
  const std::vector<Case> cases = {
      {"{\"type\":\"a\"}", event("a")},
      {" [DONE] ", nullptr},
      {"[1,\n2]", Json::array({1, 2})},
      {"{\"type\":", "response parsing failed: invalid server-sent event JSON: "},
  };
  for (const auto& c : cases) {
    ModelEvent held = ModelEvent::sse_data(c.data);
    ASSERT_TRUE(held.is_text());
    EXPECT_EQ(held.text(), c.data);
    auto read = held.json();
    if (c.value.is_string()) {
      ASSERT_FALSE(read.has_value()) << c.data;
      EXPECT_TRUE(read.error().display().starts_with(c.value.get<std::string>())) << read.error().display();
      // Left as it came, so a later reader meets the same error.
      EXPECT_TRUE(held.is_text());
      EXPECT_EQ(take_event_json(held).error(), read.error());
      continue;
    }
    ASSERT_TRUE(read.has_value()) << c.data;
    EXPECT_EQ(**read, c.value);
    EXPECT_FALSE(held.is_text());
    EXPECT_EQ(*held.json(), *read) << "read again instead of kept";
    EXPECT_EQ(take_event_json(std::move(held)), c.value);
  }
}

// Events that came as text are read by the probe like values; data that is no JSON is left for
// the consumer, in its place.
TEST(ProbeWebsocketRateLimit, ReadsEventsThatCameAsText) {
  auto limited = run_local(model::probe_websocket_rate_limit(
      stream_of({ModelEvent::sse_data("{\"type\":\"response.created\"}"),
                 ModelEvent::sse_data("{\"type\":\"error\",\"status\":429}")})));
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error(), ModelError::provider_status(429, true, Json{{"type", "error"}, {"status", 429}}));

  auto broken = run_local(model::probe_websocket_rate_limit(
      stream_of({ModelEvent::sse_data("{\"type\":\"response.created\"}"), ModelEvent::sse_data("nope"),
                 event("late")})));
  ASSERT_TRUE(broken.has_value());
  const auto seen = drain(*broken);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], event("response.created"));
  EXPECT_TRUE(seen[1].get<std::string>().starts_with("error: response parsing failed: invalid server-sent event JSON"));
  EXPECT_EQ(seen[2], event("late"));
}

TEST(ProbeWebsocketRateLimit, HandsBackWhatItTookInOrder) {
  auto probed = run_local(model::probe_websocket_rate_limit(
      stream_of({event("response.created"), event("response.in_progress"),
                 event("response.output_text.delta"), event("response.completed")})));
  ASSERT_TRUE(probed.has_value()) << probed.error().display();
  EXPECT_EQ(drain(*probed),
            (std::vector<Json>{event("response.created"), event("response.in_progress"),
                               event("response.output_text.delta"), event("response.completed")}));
}

TEST(ProbeWebsocketRateLimit, EarlyRateLimitEventFails) {
  const Json limited = {{"type", "error"}, {"status", 429}};
  auto probed = run_local(model::probe_websocket_rate_limit(stream_of({event("response.created"), limited})));
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error(), ModelError::provider_status(429, true, limited));
}

TEST(ProbeWebsocketRateLimit, ErrorItems) {
  auto rate_limited = run_local(model::probe_websocket_rate_limit(stream_of(
      {event("response.queued"), std::unexpected(ModelError::provider_status(429, false, "busy"))})));
  ASSERT_FALSE(rate_limited.has_value());
  EXPECT_EQ(rate_limited.error(), ModelError::provider_status(429, false, "busy"));

  // Any other error is left for the consumer, in its place.
  auto other = run_local(model::probe_websocket_rate_limit(stream_of(
      {event("response.created"), std::unexpected(ModelError::transport("closed")), event("late")})));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(drain(*other),
            (std::vector<Json>{event("response.created"), "error: transport failed: closed", event("late")}));
}

TEST(ProbeWebsocketRateLimit, EndOfStreamAndPushedBackItems) {
  auto ended = run_local(model::probe_websocket_rate_limit(stream_of({event("response.created")})));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(drain(*ended), std::vector<Json>{event("response.created")});

  // Items pushed back earlier are examined before the transport.
  const Json limited = {{"type", "response.failed"},
                        {"response", {{"error", {{"code", "insufficient_quota"}}}}}};
  auto stream =
      prepend_events(stream_of({event("response.completed")}), {event("response.created"), limited});
  auto probed = run_local(model::probe_websocket_rate_limit(std::move(stream)));
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error().status(), 429);
}

TEST(ProbeWebsocketRateLimit, Cancellation) {
  core::CancellationToken cancelled;
  cancelled.cancel();
  auto before =
      run_local(model::probe_websocket_rate_limit(stream_of({event("response.created")}, false, cancelled)));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), ModelError::cancelled("model event stream cancellation requested"));

  // A silent transport is left when the token fires.
  core::CancellationToken token;
  asio::io_context context;
  auto probed = asio::co_spawn(
      context, model::probe_websocket_rate_limit(stream_of({event("response.created")}, true, token)),
      asio::use_future);
  asio::co_spawn(
      context,
      [token]() -> asio::awaitable<void> {
        co_await async::sleep_for(std::chrono::milliseconds(10));
        token.cancel();
      },
      asio::detached);
  context.run();
  const auto result = probed.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().reason(), "model event stream cancellation requested");
}

// The websocket path of a client: open, probe, and retry an early rate limit like an HTTP 429.
TEST(ProbeWebsocketRateLimit, RetriedLikeAnHttp429) {
  class Sleeper final : public model::ModelSleeper {
   public:
    asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
      waits.push_back(duration);
      co_return;
    }
    std::vector<std::chrono::nanoseconds> waits;
  } sleeper;
  // The first connection reports a rate limit right after it is created; the second one works.
  std::vector<std::vector<ModelEventItem>> connections = {
      {event("response.created"), Json{{"type", "error"}, {"status_code", 429}}},
      {event("response.created"), event("done")},
  };
  int opened = 0;
  auto open_and_probe = [&]() {
    return model::probe_websocket_rate_limit(stream_of(std::move(connections.at(opened++))));
  };
  auto result =
      run_local(model::retry_with_policy<ModelEventStream>(model::RetryPolicy{}, sleeper, nullptr, open_and_probe));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(sleeper.waits, std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(250)});
  EXPECT_EQ(drain(*result), (std::vector<Json>{event("response.created"), event("done")}));
}

}  // namespace
}  // namespace quorvantis::transport
