#pragma once
// The layer between Beast's websocket stream and the transport below it.
//
// Incoming frames: Beast bounds whole messages (256 MiB) but has no bound of its own for one frame.
// The layer follows the frame headers on their way up and gives a data frame longer than 64 MiB a
// length no message bound admits, so Beast refuses it exactly as it refuses a message over its
// bound: the connection is failed and the read reports the message as too big. To see each header
// whole before Beast does, the unfinished header at the end of a read is held back for the next.
//
// Outgoing close frames: Beast sends a close frame of its own from inside a read in two cases,
// before the read reports anything: it answers a server's close frame by echoing the server's
// code, and it fails a connection that breaks the protocol (an invalid frame, a message or frame
// over the size limit, text that is not UTF-8) with 1002, 1007 or 1009. The worker says why it
// closes in its own terms, and by then the socket is gone, so such a frame is replaced on its way
// out: after the server's close by "remote closed" (1000), else by "internal error" (1011), the
// reason the worker gives for a read that failed. Every other write (messages, the worker's own
// close frames, Beast's pongs) passes through unchanged.
//
// Included by the websocket connection only.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "quorvantis/transport/websocket.hpp"

namespace quorvantis::transport::websocket {

// Follows what a client reads: the head of the upgrade answer, then frame headers and payloads.
class IncomingFrameGuard {
 public:
  // Copies the held-back bytes to the front of `buffers`; returns their count.
  template <class Buffers>
  std::size_t put_back(const Buffers& buffers) {
    const auto held = boost::asio::buffer(held_.data(), held_size_);
    const std::size_t copied = boost::asio::buffer_copy(buffers, held);
    std::copy(held_.begin() + copied, held_.begin() + held_size_, held_.begin());
    held_size_ -= copied;
    return copied;
  }

  // Looks at the first `size` bytes of `buffers` and returns how many of them go up now; the rest,
  // an unfinished frame header, is held back. A data frame over the limit gets its length replaced.
  template <class Buffers>
  std::size_t pass(const Buffers& buffers, std::size_t size) {
    const auto bytes = boost::asio::buffers_begin(buffers);
    std::size_t at = 0;
    while (at < size) {
      if (phase_ == Phase::opaque) {
        at = size;
      } else if (phase_ == Phase::head) {
        note_head_byte(static_cast<unsigned char>(bytes[at++]));
      } else if (payload_left_ != 0) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size - at));
        payload_left_ -= step;
        at += step;
      } else {
        Header header{};
        const std::size_t available = std::min(size - at, header.size());
        for (std::size_t i = 0; i < available; ++i) header[i] = static_cast<unsigned char>(bytes[at + i]);
        const std::size_t length = header_length(header, available);
        if (length == 0) break;
        payload_left_ = payload_length(header);
        if ((header[0] & 0x08) == 0 && payload_left_ > kMaxFrameBytes) {
          // Only the 64-bit length form reaches here; all ones is over any message bound.
          for (std::size_t i = 2; i < 10; ++i) bytes[at + i] = static_cast<char>(0xFF);
        }
        at += length;
      }
    }
    held_size_ = size - at;
    for (std::size_t i = 0; i < held_size_; ++i) held_[i] = static_cast<unsigned char>(bytes[at + i]);
    return at;
  }

 private:
  static constexpr std::size_t kLongestHeader = 14;  // 2, a 64-bit length, a mask key
  using Header = std::array<unsigned char, kLongestHeader>;

  // Until the head ends; frames follow it only when it switched protocols.
  enum class Phase : std::uint8_t { head, frames, opaque };

  void note_head_byte(unsigned char byte) {
    static constexpr char kEnd[] = "\r\n\r\n";
    static constexpr char kSwitching[] = "101";  // the status of "HTTP/1.1 101 ..."
    if (head_bytes_ >= 9 && head_bytes_ < 12 && byte != kSwitching[head_bytes_ - 9]) switching_ = false;
    ++head_bytes_;
    head_end_matched_ = byte == kEnd[head_end_matched_] ? head_end_matched_ + 1 : (byte == '\r' ? 1 : 0);
    if (head_end_matched_ == 4) phase_ = switching_ && head_bytes_ > 12 ? Phase::frames : Phase::opaque;
  }

  // The size of the header at the front of `header`, or 0 while fewer than that have arrived.
  static std::size_t header_length(const Header& header, std::size_t available) {
    if (available < 2) return 0;
    const unsigned length_code = header[1] & 0x7F;
    const std::size_t length =
        2 + (length_code == 126 ? 2 : length_code == 127 ? 8 : 0) + ((header[1] & 0x80) != 0 ? 4 : 0);
    return available < length ? 0 : length;
  }

  static std::uint64_t payload_length(const Header& header) {
    const unsigned length_code = header[1] & 0x7F;
    if (length_code < 126) return length_code;
    const std::size_t digits = length_code == 126 ? 2 : 8;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < digits; ++i) length = (length << 8) | header[2 + i];
    return length;
  }

  Phase phase_ = Phase::head;
  std::size_t head_bytes_ = 0;
  int head_end_matched_ = 0;
  bool switching_ = true;
  std::uint64_t payload_left_ = 0;  // of the frame whose header went up last
  Header held_{};
  std::size_t held_size_ = 0;
};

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
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<Buffers>{*this, buffers}, token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<Buffers>{*this, buffers}, token, next_);
  }

 private:
  template <class Buffers>
  struct ReadOp {
    CloseFrameFilter& filter;
    Buffers buffers;
    std::size_t carried = 0;  // held-back bytes put in front of what is read
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code error = {}, std::size_t read = 0) {
      if (started) {
        if (error) return self.complete(error, 0);
        // Nothing to pass yet (a header still unfinished): read on. Beast asks for far more than
        // the 13 bytes a header can hold back, so the read below has room.
        const std::size_t passed = filter.incoming_.pass(buffers, carried + read);
        if (passed != 0 || read == 0) return self.complete(error, passed);
      }
      started = true;
      carried = filter.incoming_.put_back(buffers);
      boost::beast::buffers_suffix<Buffers> rest(buffers);
      rest.consume(carried);
      filter.next_.async_read_some(rest, std::move(self));
    }
  };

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
  IncomingFrameGuard incoming_;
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
