#pragma once
// One websocket kept open across the Responses turns of a run: reused while the request's URL and
// headers stay the same, reopened when they change or after a turn that ended badly.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quorvantis/async/owned_mutex.hpp"
#include "quorvantis/transport/http_client.hpp"
#include "quorvantis/transport/websocket.hpp"

namespace quorvantis::transport::websocket {

// What a connection was opened for: the request's URL as the request holds it, and its headers.
struct WebSocketConnectionKey {
  std::string url;
  std::map<std::string, std::string> headers;
  bool operator==(const WebSocketConnectionKey&) const = default;
};

struct ReusableWebSocketInner {
  std::shared_ptr<WebSocketConnection> stream;
  // Names `stream` among every connection of the process; a new connection gets a new number.
  std::uint64_t connection = 0;
  // May outlive a failed reconnect without a stream; it then matches nothing.
  std::optional<WebSocketConnectionKey> key;
};

using SharedInner = std::shared_ptr<async::SharedLockable<ReusableWebSocketInner>>;
using InnerGuard = async::SharedLockable<ReusableWebSocketInner>::Guard;

class ReusableWebSocketEventSession final : public ModelWebSocketEventSession {
 public:
  ReusableWebSocketEventSession();
  // Closes an open connection with "session closed" from a task, after any turn in progress, when
  // dropped on a runtime thread; elsewhere the connection is released without a close frame.
  ~ReusableWebSocketEventSession() override;

  boost::asio::awaitable<ModelResult<ModelEventStream>> send_websocket_event_stream_incremental(
      HttpRequest request) override;
  boost::asio::awaitable<void> reset() override;
  boost::asio::awaitable<ModelResult<WebSocketTurn>> send_websocket_turn(
      HttpRequest request, std::optional<WebSocketContinuation> continuation) override;

 private:
  SharedInner inner_;
};

// Reuses the connection when the key matches; otherwise closes it ("session closed") and connects.
boost::asio::awaitable<ModelResult<void>> ensure_reusable_websocket_connection(ReusableWebSocketInner& inner,
                                                                               const HttpRequest& request);

// Starts the worker that owns the lock until the response ends; the connection stays in the
// session after a completed response.
void spawn_reusable_websocket_event_worker(InnerGuard guard, ModelEventStream::Sender sender,
                                           core::CancellationToken request, core::CancellationToken stop,
                                           std::optional<std::chrono::nanoseconds> timeout);

}  // namespace quorvantis::transport::websocket
