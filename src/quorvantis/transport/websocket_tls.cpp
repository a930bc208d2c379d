#include <cstdlib>
#include <mutex>

#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/transport/websocket_stream_connection.hpp"

namespace quorvantis::transport::websocket {

namespace {

namespace ssl = boost::asio::ssl;

// Trust roots: OpenSSL's default paths, which are SSL_CERT_FILE and SSL_CERT_DIR when set and the
// system store otherwise. One context per setting of those variables, shared by connections.
std::shared_ptr<ssl::context> tls_context() {
  static std::mutex mutex;
  static std::string loaded_for;
  static std::shared_ptr<ssl::context> context;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  std::string key = fmt::format("{}\n{}", file ? file : "", dir ? dir : "");
  std::lock_guard lock(mutex);
  if (context && loaded_for == key) return context;
  auto made = std::make_shared<ssl::context>(ssl::context::tls_client);
  made->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ignored;
  made->set_default_verify_paths(ignored);  // no root at all fails the handshake later
  context = std::move(made);
  loaded_for = std::move(key);
  return context;
}

}  // namespace

boost::asio::awaitable<ConnectionResult> open_tls_connection(WebSocketConnection::Strand strand, Endpoints endpoints,
                                                             const WebSocketUrl& url,
                                                             std::shared_ptr<const HandshakeHeaders> headers) {
  using namespace stream_connection;
  auto context = tls_context();
  auto transport = std::make_unique<TransportOver<boost::beast::ssl_stream<beast::tcp_stream>>>(context, strand, *context);
  if (auto connected = co_await connect_socket(*transport, endpoints); !connected) {
    co_return base::forward_error(std::move(connected));
  }
  auto& tls = transport->next();
  // The certificate must name the URL's host, not merely chain to a trusted root.
  tls.set_verify_callback(ssl::host_name_verification(url.host));
  error_code parsed_address;
  asio::ip::make_address(url.host, parsed_address);
  if (parsed_address && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
    co_return std::unexpected(
        model::ModelError::transport("failed to connect websocket: cannot set the TLS server name"));
  }
  auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, kAwaitWithError);
  if (tls_error) co_return std::unexpected(connect_failure(tls_error));
  co_return co_await open_over(std::move(strand), std::move(transport), url, std::move(headers));
}

}  // namespace quorvantis::transport::websocket
