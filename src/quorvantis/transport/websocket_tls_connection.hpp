#pragma once
// A TLS websocket connection is made, connected and read in websocket_tls.cpp; its websocket
// handshake, which instantiates most of Beast's HTTP machinery over TLS, is in
// websocket_tls_handshake.cpp, so the two halves compile side by side. Included by those two files
// only.

#include <memory>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "quorvantis/transport/websocket_stream_connection.hpp"

namespace quorvantis::transport::websocket {

using TlsConnection = stream_connection::BasicConnection<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// The websocket handshake over the connection's finished TLS handshake.
boost::asio::awaitable<Result<void>> websocket_handshake(TlsConnection& connection, const WebSocketUrl& url,
                                                         std::shared_ptr<const HandshakeHeaders> headers);

}  // namespace quorvantis::transport::websocket
