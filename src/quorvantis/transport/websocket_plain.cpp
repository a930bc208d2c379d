#include "quorvantis/transport/websocket_stream_connection.hpp"

namespace quorvantis::transport::websocket {

boost::asio::awaitable<ConnectionResult> open_plain_connection(WebSocketConnection::Strand strand,
                                                               Endpoints endpoints, const WebSocketUrl& url,
                                                               std::shared_ptr<const HandshakeHeaders> headers) {
  using namespace stream_connection;
  auto connection = std::make_shared<BasicConnection<beast::tcp_stream>>(strand, nullptr, strand);
  if (auto connected = co_await connect_socket(*connection, endpoints); !connected) {
    co_return std::unexpected(std::move(connected.error()));
  }
  if (auto shaken = co_await handshake(*connection, url, std::move(headers)); !shaken) {
    co_return std::unexpected(std::move(shaken.error()));
  }
  co_return std::shared_ptr<WebSocketConnection>(std::move(connection));
}

}  // namespace quorvantis::transport::websocket
