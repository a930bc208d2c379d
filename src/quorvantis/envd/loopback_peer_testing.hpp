#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// A scripted HTTP peer on the loopback interface: it accepts one connection per canned reply,
// records each request's bytes exactly as they arrived, writes the reply and closes.

#include <sys/socket.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace quorvantis::envd::testing {

class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::vector<std::string> replies)
      : acceptor_(context_, {boost::asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this, replies = std::move(replies)] {
      for (const auto& reply : replies) {
        boost::asio::ip::tcp::socket socket(context_);
        boost::system::error_code error;
        acceptor_.accept(socket, error);
        if (error) return;
        std::string request = read_request(socket);
        {
          const std::lock_guard lock(mutex_);
          requests_.push_back(std::move(request));
        }
        boost::asio::write(socket, boost::asio::buffer(reply), error);
      }
    });
  }
  ~LoopbackPeer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::string endpoint() const { return "http://" + host(); }

  std::vector<std::string> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

  // A 200 reply of HTTP/1.1 around `body`.
  static std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  // The body of a recorded request (after its blank line).
  static std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

 private:
  // The head, then as many body bytes as its Content-Length says.
  static std::string read_request(boost::asio::ip::tcp::socket& socket) {
    std::string data;
    boost::system::error_code error;
    std::size_t head_end = std::string::npos;
    char chunk[4096];
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const std::size_t n = socket.read_some(boost::asio::buffer(chunk), error);
      if (error) return data;
      data.append(chunk, n);
    }
    std::size_t length = 0;
    if (const auto at = data.find("Content-Length: "); at != std::string::npos && at < head_end) {
      length = std::stoul(data.substr(at + 16));
    }
    while (data.size() < head_end + 4 + length) {
      const std::size_t n = socket.read_some(boost::asio::buffer(chunk), error);
      if (error) break;
      data.append(chunk, n);
    }
    return data;
  }

  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace quorvantis::envd::testing
