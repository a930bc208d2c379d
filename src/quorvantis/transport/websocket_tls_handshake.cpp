#include "quorvantis/transport/websocket_tls_connection.hpp"

namespace quorvantis::transport::websocket {

boost::asio::awaitable<Result<void>> websocket_handshake(TlsConnection& connection, const WebSocketUrl& url,
                                                         std::shared_ptr<const HandshakeHeaders> headers) {
  return stream_connection::handshake(connection, url, std::move(headers));
}

}  // namespace quorvantis::transport::websocket
