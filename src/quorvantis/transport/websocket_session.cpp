#include "quorvantis/transport/websocket_session.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>

#include "quorvantis/async/channel.hpp"
#include "quorvantis/async/runtime.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/model/credential_redaction.hpp"
#include "quorvantis/model/guard.hpp"

namespace quorvantis::transport::websocket {

namespace asio = boost::asio;
using model::ModelError;

namespace {

constexpr std::string_view kUnavailable = "websocket connection is unavailable";

// Numbers connections from 1 across the process, so a number never names two connections.
std::atomic<std::uint64_t> connection_numbers{0};

// Takes the connection out of the session and closes it with "session closed".
asio::awaitable<void> close_inner(ReusableWebSocketInner& inner) {
  std::shared_ptr<WebSocketConnection> stream = std::move(inner.stream);
  inner.stream.reset();
  inner.key.reset();
  if (stream) co_await graceful_close_websocket(*stream, WebSocketCloseReason::session_closed);
}

asio::awaitable<void> close_when_free(SharedInner inner) {
  InnerGuard guard = co_await async::SharedLockable<ReusableWebSocketInner>::lock(std::move(inner));
  co_await close_inner(*guard);
}

asio::awaitable<void> reusable_worker(InnerGuard guard, ModelEventStream::Sender sender,
                                      core::CancellationToken request, core::CancellationToken stop,
                                      std::optional<std::chrono::nanoseconds> timeout) {
  std::optional<InnerGuard> held(std::move(guard));
  ReusableWebSocketInner& inner = **held;
  if (!inner.stream) {
    // The channel is new and empty: the item always fits.
    (void)sender.try_send(std::unexpected(ModelError::transport(std::string(kUnavailable))));
    inner.key.reset();
  } else {
    std::shared_ptr<WebSocketConnection> open = co_await run_websocket_event_worker(
        inner.stream, sender, std::move(request), std::move(stop), timeout, false);
    inner.stream = std::move(open);
    if (!inner.stream) inner.key.reset();
  }
  // The lock first, so a queued turn can start; the reader then sees the end of its stream.
  held.reset();
}

}  // namespace

ReusableWebSocketEventSession::ReusableWebSocketEventSession()
    : inner_(std::make_shared<async::SharedLockable<ReusableWebSocketInner>>()) {}

ReusableWebSocketEventSession::~ReusableWebSocketEventSession() {
  if (!async::on_runtime_worker()) return;
  asio::co_spawn(asio::make_strand(async::shared_runtime().executor()), close_when_free(std::move(inner_)),
                 asio::detached);
}

asio::awaitable<ModelResult<void>> ensure_reusable_websocket_connection(ReusableWebSocketInner& inner,
                                                                        const HttpRequest& request) {
  WebSocketConnectionKey key{request.url, request.headers};
  if (inner.stream && inner.key == key) co_return ModelResult<void>{};
  std::shared_ptr<WebSocketConnection> old = std::move(inner.stream);
  inner.stream.reset();
  if (old) co_await graceful_close_websocket(*old, WebSocketCloseReason::session_closed);
  old.reset();
  auto connected = co_await connect_websocket_stream(request);
  if (!connected) co_return base::forward_error(std::move(connected));
  inner.stream = std::move(*connected);
  inner.connection = connection_numbers.fetch_add(1, std::memory_order_relaxed) + 1;
  inner.key = std::move(key);
  co_return ModelResult<void>{};
}

void spawn_reusable_websocket_event_worker(InnerGuard guard, ModelEventStream::Sender sender,
                                           core::CancellationToken request, core::CancellationToken stop,
                                           std::optional<std::chrono::nanoseconds> timeout) {
  // The worker reads and closes on the connection's strand, as every worker does.
  const auto executor = guard->stream ? asio::any_io_executor(websocket_strand(*guard->stream))
                                      : asio::any_io_executor(asio::make_strand(async::shared_runtime().executor()));
  asio::co_spawn(executor,
                 reusable_worker(std::move(guard), std::move(sender), std::move(request), std::move(stop), timeout),
                 asio::detached);
}

asio::awaitable<ModelResult<ModelEventStream>> ReusableWebSocketEventSession::send_websocket_event_stream_incremental(
    HttpRequest request) {
  auto turn = co_await send_websocket_turn(std::move(request), std::nullopt);
  if (!turn) co_return base::forward_error(std::move(turn));
  co_return std::move(turn->stream);
}

asio::awaitable<ModelResult<WebSocketTurn>> ReusableWebSocketEventSession::send_websocket_turn(
    HttpRequest request, std::optional<WebSocketContinuation> continuation) {
  if (!model::guard::ALLOW_REAL_MODEL_REQUESTS.load()) {
    co_return std::unexpected(ModelError::real_model_request_blocked(request.url));
  }
  if (request.cancellation_token.is_cancelled()) {
    co_return std::unexpected(ModelError::cancelled(std::string(kStreamCancelled)));
  }
  core::CancellationToken token = request.cancellation_token;
  core::CancellationToken stop;
  const auto failed = [&request](ModelError error) {
    return std::unexpected(model::redact_credentials(std::move(error), request.credentials));
  };
  // Not raced against the token: a turn queued behind a running one waits for it to finish.
  SharedInner inner = inner_;
  InnerGuard guard = co_await async::SharedLockable<ReusableWebSocketInner>::lock(std::move(inner));
  auto ensured = co_await ensure_reusable_websocket_connection(*guard, request);
  if (!ensured) co_return failed(std::move(ensured.error()));
  if (!guard->stream) co_return std::unexpected(ModelError::transport(std::string(kUnavailable)));
  const std::uint64_t connection = guard->connection;
  if (continuation && continuation->connection != 0 && continuation->connection == connection &&
      request.body.is_object()) {
    continuation->apply_to(request.body.mutate());
  }
  auto sent = co_await send_websocket_request_body(*guard->stream, request);
  if (!sent) {
    std::shared_ptr<WebSocketConnection> failed_connection = std::move(guard->stream);
    guard->stream.reset();
    guard->key.reset();
    co_await graceful_close_websocket(*failed_connection, close_reason_for(sent.error()));
    co_return failed(std::move(sent.error()));
  }
  auto [sender, receiver] = ModelEventStream::open_channel();
  spawn_reusable_websocket_event_worker(std::move(guard), std::move(sender), token, stop, request.timeout);
  ModelEventStream stream(std::move(receiver), std::move(token), stop);
  stream.set_credentials(std::move(request.credentials));
  co_return WebSocketTurn{std::move(stream), connection, stop};
}

asio::awaitable<void> ReusableWebSocketEventSession::reset() {
  SharedInner inner = inner_;
  co_await close_when_free(std::move(inner));
}

}  // namespace quorvantis::transport::websocket

namespace quorvantis::transport {

void WebSocketContinuation::apply_to(base::Json& body) const {
  body["previous_response_id"] = previous_response_id;
  body["input"] = input;
}

boost::asio::awaitable<ModelResult<WebSocketTurn>> ModelWebSocketEventSession::send_websocket_turn(
    HttpRequest request, std::optional<WebSocketContinuation>) {
  auto stream = co_await send_websocket_event_stream_incremental(std::move(request));
  if (!stream) co_return base::forward_error(std::move(stream));
  co_return WebSocketTurn{std::move(*stream), 0, std::nullopt};
}

}  // namespace quorvantis::transport
