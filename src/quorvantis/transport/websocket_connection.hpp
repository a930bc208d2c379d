#pragma once
// The connection behind a websocket turn, as the turn's code sees it. Plain and TLS connections are
// opened in files of their own (websocket_plain.cpp, websocket_tls.cpp): each makes Beast's
// websocket instantiations for its stream type once, and the two compile side by side.
// Included by the websocket files only.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>

#include "quorvantis/model/model_error.hpp"
#include "quorvantis/transport/websocket.hpp"

namespace quorvantis::transport::websocket {

struct ReadResult {
  boost::system::error_code error;
  bool text = false;
  std::string data;
};

// The two transports behind one interface; every operation of a connection runs on its strand.
class WebSocketConnection {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  virtual ~WebSocketConnection() = default;
  virtual boost::asio::awaitable<ReadResult> read() = 0;
  virtual boost::asio::awaitable<boost::system::error_code> write_text(std::string_view text) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> close(const boost::beast::websocket::close_reason& reason) = 0;
  virtual bool is_open() const = 0;
  // Drops the connection at once; pending operations end with an error.
  virtual void shut_down() = 0;
  const Strand& strand() const { return strand_; }

 protected:
  explicit WebSocketConnection(Strand strand) : strand_(std::move(strand)) {}
  Strand strand_;
};

using ConnectionResult = Result<std::shared_ptr<WebSocketConnection>>;
using Endpoints = boost::asio::ip::tcp::resolver::results_type;

// Connects to one of `endpoints` and makes the websocket handshake for `url` with `headers`; TLS
// also checks that the certificate names the URL's host.
boost::asio::awaitable<ConnectionResult> open_plain_connection(WebSocketConnection::Strand strand, Endpoints endpoints,
                                                               const WebSocketUrl& url,
                                                               std::shared_ptr<const HandshakeHeaders> headers);
boost::asio::awaitable<ConnectionResult> open_tls_connection(WebSocketConnection::Strand strand, Endpoints endpoints,
                                                             const WebSocketUrl& url,
                                                             std::shared_ptr<const HandshakeHeaders> headers);

// A socket error as the model sees it.
model::ModelError websocket_error(const boost::system::error_code& error);
// A transport error's text behind `prefix`; other errors as they are.
model::ModelError with_prefix(model::ModelError error, std::string_view prefix);
// The refused upgrade of status `status` whose answer carried `body`.
model::ModelError handshake_refusal(std::uint16_t status, const std::string& body);

}  // namespace quorvantis::transport::websocket
