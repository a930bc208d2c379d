#pragma once
// A websocket connection over one kind of stream, and its opening handshake. Included by
// websocket_plain.cpp and websocket_tls.cpp only, so each stream type is instantiated once.

#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "quorvantis/transport/websocket_close_filter.hpp"
#include "quorvantis/transport/websocket_connection.hpp"

namespace quorvantis::transport::websocket::stream_connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using boost::system::error_code;

inline constexpr auto kAwaitWithError = asio::as_tuple(asio::use_awaitable);

template <typename Next>
class BasicConnection final : public WebSocketConnection {
 public:
  // `context` is the TLS context the stream refers to, kept alive with it (null for plain TCP).
  template <typename... Args>
  BasicConnection(Strand strand, std::shared_ptr<void> context, Args&&... args)
      : WebSocketConnection(std::move(strand)), context_(std::move(context)), ws_(std::forward<Args>(args)...) {
    // Beast bounds whole messages; the filter below it bounds each frame. Pings are answered by
    // Beast inside each read, so the pong goes out within that read's time limit.
    ws_.read_message_max(kMaxMessageBytes);
    ws_.write_buffer_bytes(kBufferBytes);
    ws_.set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
    ws_.control_callback([filter = &ws_.next_layer()](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::close) filter->peer_closed();
    });
  }

  ws::stream<CloseFrameFilter<Next>>& ws() { return ws_; }
  Next& transport() { return ws_.next_layer().next_layer(); }

  asio::awaitable<ReadResult> read() override {
    ReadResult result;
    beast::flat_buffer buffer(kMaxMessageBytes);
    auto [error, size] = co_await ws_.async_read(buffer, kAwaitWithError);
    (void)size;
    result.error = error;
    if (!error) {
      result.text = ws_.got_text();
      result.data = beast::buffers_to_string(buffer.data());
    }
    co_return result;
  }

  asio::awaitable<error_code> write_text(std::string_view text) override {
    const typename CloseFrameFilter<Next>::OwnWrite own(ws_.next_layer());
    ws_.text(true);
    auto [error, size] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), kAwaitWithError);
    (void)size;
    co_return error;
  }

  asio::awaitable<error_code> close(const ws::close_reason& reason) override {
    const typename CloseFrameFilter<Next>::OwnWrite own(ws_.next_layer());
    auto [error] = co_await ws_.async_close(reason, kAwaitWithError);
    co_return error;
  }

  bool is_open() const override { return ws_.is_open(); }

  void shut_down() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  std::shared_ptr<void> context_;
  ws::stream<CloseFrameFilter<Next>> ws_;
};

inline model::ModelError connect_failure(const error_code& error) {
  return with_prefix(websocket_error(error), "failed to connect websocket");
}

template <typename Connection>
asio::awaitable<Result<void>> connect_socket(Connection& connection, const Endpoints& endpoints) {
  auto [error, endpoint] = co_await beast::get_lowest_layer(connection.ws()).async_connect(endpoints, kAwaitWithError);
  (void)endpoint;
  if (error) co_return std::unexpected(connect_failure(error));
  co_return Result<void>{};
}

template <typename Connection>
asio::awaitable<Result<void>> handshake(Connection& connection, const WebSocketUrl& url,
                                        std::shared_ptr<const HandshakeHeaders> headers) {
  auto& stream = connection.ws();
  stream.set_option(ws::stream_base::decorator([headers](ws::request_type& request) {
    for (const auto& [name, value] : *headers) request.set(name, value);
  }));
  ws::response_type response;
  auto [error] = co_await stream.async_handshake(response, url.authority, url.target, kAwaitWithError);
  if (error == ws::error::upgrade_declined) {
    co_return std::unexpected(handshake_refusal(static_cast<std::uint16_t>(response.result_int()), response.body()));
  }
  if (error) co_return std::unexpected(connect_failure(error));
  co_return Result<void>{};
}

}  // namespace quorvantis::transport::websocket::stream_connection
