#include "quorvantis/base/expected.hpp"
#include "quorvantis/transport/websocket_stream_connection.hpp"

namespace quorvantis::transport::websocket {

boost::asio::awaitable<ConnectionResult> open_plain_connection(WebSocketConnection::Strand strand,
                                                               Endpoints endpoints, const WebSocketUrl& url,
                                                               std::shared_ptr<const HandshakeHeaders> headers) {
  using namespace stream_connection;
  auto transport = std::make_unique<TransportOver<beast::tcp_stream>>(nullptr, strand);
  if (auto connected = co_await connect_socket(*transport, endpoints); !connected) {
    co_return base::forward_error(std::move(connected));
  }
  co_return co_await open_over(std::move(strand), std::move(transport), url, std::move(headers));
}

}  // namespace quorvantis::transport::websocket
