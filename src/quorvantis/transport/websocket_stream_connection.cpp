#include "quorvantis/transport/websocket_stream_connection.hpp"

#include <string_view>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/transport/websocket_close_filter.hpp"

namespace quorvantis::transport::websocket::stream_connection {

namespace {

namespace ws = boost::beast::websocket;

class StreamConnection final : public WebSocketConnection {
 public:
  StreamConnection(Strand strand, std::unique_ptr<ByteStream::Transport> transport)
      : WebSocketConnection(strand), ws_(std::move(strand), std::move(transport)) {
    // Beast bounds whole messages; the filter below it bounds each frame. Pings are answered by
    // Beast inside each read, so the pong goes out within that read's time limit.
    ws_.read_message_max(kMaxMessageBytes);
    ws_.write_buffer_bytes(kBufferBytes);
    ws_.set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
    ws_.control_callback([filter = &ws_.next_layer()](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::close) filter->peer_closed();
    });
  }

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
    const CloseFrameFilter<ByteStream>::OwnWrite own(ws_.next_layer());
    ws_.text(true);
    auto [error, size] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), kAwaitWithError);
    (void)size;
    co_return error;
  }

  asio::awaitable<error_code> close(const ws::close_reason& reason) override {
    const CloseFrameFilter<ByteStream>::OwnWrite own(ws_.next_layer());
    auto [error] = co_await ws_.async_close(reason, kAwaitWithError);
    co_return error;
  }

  bool is_open() const override { return ws_.is_open(); }

  void shut_down() override { ws_.next_layer().next_layer().transport().close(); }

  asio::awaitable<Result<void>> handshake(const WebSocketUrl& url, std::shared_ptr<const HandshakeHeaders> headers) {
    ws_.set_option(ws::stream_base::decorator([headers](ws::request_type& request) {
      for (const auto& [name, value] : *headers) request.set(name, value);
    }));
    ws::response_type response;
    auto [error] = co_await ws_.async_handshake(response, url.authority, url.target, kAwaitWithError);
    if (error == ws::error::upgrade_declined) {
      co_return std::unexpected(handshake_refusal(static_cast<std::uint16_t>(response.result_int()), response.body()));
    }
    if (error) co_return std::unexpected(connect_failure(error));
    co_return Result<void>{};
  }

 private:
  ws::stream<CloseFrameFilter<ByteStream>> ws_;
};

}  // namespace

asio::awaitable<ConnectionResult> open_over(WebSocketConnection::Strand strand,
                                            std::unique_ptr<ByteStream::Transport> transport, const WebSocketUrl& url,
                                            std::shared_ptr<const HandshakeHeaders> headers) {
  auto connection = std::make_shared<StreamConnection>(std::move(strand), std::move(transport));
  if (auto shaken = co_await connection->handshake(url, std::move(headers)); !shaken) {
    co_return base::forward_error(std::move(shaken));
  }
  co_return std::shared_ptr<WebSocketConnection>(std::move(connection));
}

}  // namespace quorvantis::transport::websocket::stream_connection
