#pragma once
// The layer between Beast's websocket stream and the transport below it. Beast sends a close frame
// of its own from inside a read in two cases, before the read reports anything: it answers a
// server's close frame by echoing the server's code, and it fails a connection that breaks the
// protocol (an invalid frame, a message over the size limit, text that is not UTF-8) with 1002,
// 1007 or 1009. The worker says why it closes in its own terms, and by then the socket is gone, so
// such a frame is replaced on its way out: after the server's close by "remote closed" (1000), else
// by "internal error" (1011), the reason the worker gives for a read that failed. Every other write
// (messages, the worker's own close frames, Beast's pongs) passes through unchanged.
//
// Included by the websocket connection only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "quorvantis/transport/websocket.hpp"

namespace quorvantis::transport::websocket {

template <class Next>
class CloseFrameFilter {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit CloseFrameFilter(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // Told by the stream's control callback that the server's close frame arrived.
  void peer_closed() { peer_closed_ = true; }

  // Brackets a write of the connection's own (a message or its close frame), written as is.
  class OwnWrite {
   public:
    explicit OwnWrite(CloseFrameFilter& filter) : filter_(filter) { ++filter_.own_writes_; }
    ~OwnWrite() { --filter_.own_writes_; }
    OwnWrite(const OwnWrite&) = delete;
    OwnWrite& operator=(const OwnWrite&) = delete;

   private:
    CloseFrameFilter& filter_;
  };

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<Buffers>{*this, buffers}, token, next_);
  }

 private:
  template <class Buffers>
  struct WriteOp {
    CloseFrameFilter& filter;
    Buffers buffers;
    std::size_t replaced = 0;  // the size of Beast's frame when a replacement went out instead
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code error = {}, std::size_t written = 0) {
      if (!started) {
        started = true;
        // Beast's own writes hold one whole control frame each, so a write that starts none of
        // ours and continues none of Beast's begins a frame.
        if (filter.own_writes_ == 0 && filter.beast_remaining_ == 0) {
          const std::size_t size = boost::asio::buffer_size(buffers);
          if (first_byte(buffers) == 0x88) {  // a final close frame
            replaced = size;
            filter.replacement_ = masked_close_frame(
                close_frame(filter.peer_closed_ ? WebSocketCloseReason::remote_closed
                                                : WebSocketCloseReason::internal_error));
            boost::asio::async_write(filter.next_, boost::asio::buffer(filter.replacement_), std::move(self));
            return;
          }
          filter.beast_remaining_ = size;
        }
        filter.next_.async_write_some(buffers, std::move(self));
        return;
      }
      if (replaced != 0) {
        self.complete(error, error ? 0 : replaced);
        return;
      }
      filter.beast_remaining_ = error ? 0 : filter.beast_remaining_ - std::min(filter.beast_remaining_, written);
      self.complete(error, written);
    }
  };

  template <class Buffers>
  static int first_byte(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      const boost::asio::const_buffer buffer(*it);
      if (buffer.size() != 0) return *static_cast<const unsigned char*>(buffer.data());
    }
    return -1;
  }

  // A client's close frame: final, masked, the code in network order, then the reason text.
  static std::string masked_close_frame(CloseFrame frame) {
    std::string payload;
    payload.push_back(static_cast<char>(frame.code >> 8));
    payload.push_back(static_cast<char>(frame.code & 0xFF));
    payload.append(frame.text);
    std::uint32_t key = std::random_device{}();
    const unsigned char mask[4] = {static_cast<unsigned char>(key >> 24), static_cast<unsigned char>(key >> 16),
                                   static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key)};
    std::string out;
    out.push_back(static_cast<char>(0x88));
    out.push_back(static_cast<char>(0x80 | payload.size()));  // close reasons stay under 126 bytes
    out.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return out;
  }

  Next next_;
  std::string replacement_;
  std::size_t beast_remaining_ = 0;  // bytes of a frame of Beast's still to go out
  int own_writes_ = 0;
  bool peer_closed_ = false;
};

// Closing the connection is the transport's business.
template <class Next>
void teardown(boost::beast::role_type role, CloseFrameFilter<Next>& stream, boost::system::error_code& error) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), error);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CloseFrameFilter<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quorvantis::transport::websocket
