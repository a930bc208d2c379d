#pragma once
// The byte stream under a websocket connection, with its type erased: Beast's websocket machinery
// (handshake, reads, writes, close) is instantiated once, in websocket_stream_connection.cpp, over
// `ByteStream`, and plain TCP and TLS each instantiate only their own stream's reads, writes and
// teardown (websocket_plain.cpp, websocket_tls.cpp). Included by those three files only.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "quorvantis/transport/websocket_connection.hpp"

namespace quorvantis::transport::websocket::stream_connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

inline constexpr auto kAwaitWithError = asio::as_tuple(asio::use_awaitable);

using TransferHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
using TeardownHandler = asio::any_completion_handler<void(error_code)>;

// The buffers of the one read or write in flight, kept until it completes. A read or write of some
// bytes may take fewer than it is offered, so a longer sequence is cut after its first buffers.
template <class Buffer>
class HeldBuffers {
 public:
  template <class Buffers>
  std::span<const Buffer> hold(const Buffers& buffers) {
    size_ = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && size_ < kMax;
         ++it) {
      const Buffer buffer(*it);
      if (buffer.size() != 0) buffers_[size_++] = buffer;
    }
    return {buffers_.data(), size_};
  }

 private:
  static constexpr std::size_t kMax = 16;
  std::array<Buffer, kMax> buffers_{};
  std::size_t size_ = 0;
};

class ByteStream {
 public:
  using executor_type = asio::any_io_executor;

  // The stream the bytes travel on; Beast keeps at most one read and one write in flight. Each
  // handler comes with the executor it runs on, which its erased form cannot be posted to.
  class Transport {
   public:
    virtual ~Transport() = default;
    virtual void read_some(std::span<const asio::mutable_buffer> buffers, executor_type executor,
                           TransferHandler handler) = 0;
    virtual void write_some(std::span<const asio::const_buffer> buffers, executor_type executor,
                            TransferHandler handler) = 0;
    // Ends the connection as a websocket's closing handshake ends it.
    virtual void teardown(beast::role_type role, executor_type executor, TeardownHandler handler) = 0;
    // Drops the connection at once; pending operations end with an error.
    virtual void close() = 0;
  };

  ByteStream(executor_type executor, std::unique_ptr<Transport> transport)
      : executor_(std::move(executor)), transport_(std::move(transport)) {}

  executor_type get_executor() noexcept { return executor_; }
  Transport& transport() { return *transport_; }

  template <class Handler>
  executor_type executor_of(const Handler& handler) const {
    return asio::get_associated_executor(handler, executor_);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& offered) {
          auto executor = executor_of(handler);
          transport_->read_some(reads_.hold(offered), std::move(executor), TransferHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& offered) {
          auto executor = executor_of(handler);
          transport_->write_some(writes_.hold(offered), std::move(executor), TransferHandler(std::move(handler)));
        },
        token, buffers);
  }

  // Beast's way to drop the lowest layer (a timed-out or failed connection).
  friend void beast_close_socket(ByteStream& stream) { stream.transport_->close(); }

 private:
  executor_type executor_;
  std::unique_ptr<Transport> transport_;
  HeldBuffers<asio::mutable_buffer> reads_;
  HeldBuffers<asio::const_buffer> writes_;
};

template <class Handler>
void async_teardown(beast::role_type role, ByteStream& stream, Handler&& handler) {
  auto executor = stream.executor_of(handler);
  stream.transport().teardown(role, std::move(executor), TeardownHandler(std::forward<Handler>(handler)));
}

// A `ByteStream::Transport` over a stream of type `Next`.
template <class Next>
class TransportOver final : public ByteStream::Transport {
 public:
  // `context` is the TLS context the stream refers to, kept alive with it (null for plain TCP).
  template <class... Args>
  explicit TransportOver(std::shared_ptr<void> context, Args&&... args)
      : context_(std::move(context)), next_(std::forward<Args>(args)...) {}

  Next& next() { return next_; }

  void read_some(std::span<const asio::mutable_buffer> buffers, ByteStream::executor_type executor,
                 TransferHandler handler) override {
    next_.async_read_some(buffers, asio::bind_executor(std::move(executor), std::move(handler)));
  }
  void write_some(std::span<const asio::const_buffer> buffers, ByteStream::executor_type executor,
                  TransferHandler handler) override {
    next_.async_write_some(buffers, asio::bind_executor(std::move(executor), std::move(handler)));
  }
  void teardown(beast::role_type role, ByteStream::executor_type executor, TeardownHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, next_, asio::bind_executor(std::move(executor), std::move(handler)));
  }
  void close() override {
    error_code ignored;
    beast::get_lowest_layer(next_).socket().close(ignored);
  }

 private:
  std::shared_ptr<void> context_;
  Next next_;
};

inline model::ModelError connect_failure(const error_code& error) {
  return with_prefix(websocket_error(error), "failed to connect websocket");
}

template <class Next>
asio::awaitable<Result<void>> connect_socket(TransportOver<Next>& transport, const Endpoints& endpoints) {
  auto [error, endpoint] = co_await beast::get_lowest_layer(transport.next()).async_connect(endpoints, kAwaitWithError);
  (void)endpoint;
  if (error) co_return std::unexpected(connect_failure(error));
  co_return Result<void>{};
}

// The websocket connection over `transport`, once its opening handshake for `url` with `headers`
// has succeeded.
asio::awaitable<ConnectionResult> open_over(WebSocketConnection::Strand strand,
                                            std::unique_ptr<ByteStream::Transport> transport, const WebSocketUrl& url,
                                            std::shared_ptr<const HandshakeHeaders> headers);

}  // namespace quorvantis::transport::websocket::stream_connection
