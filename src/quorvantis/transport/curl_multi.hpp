#pragma once
// libcurl's multi interface driven from the shared Asio runtime: one multi handle (its connection
// pool) on one strand, its sockets watched by the Asio reactor, its timer an Asio timer. Anything
// that speaks HTTP through libcurl starts its easy handles here and consumes them through a
// `CurlTransfer`; the body of a transfer whose consumer falls behind is paused, so a slow reader
// slows the server down instead of filling memory.

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorvantis/async/after_fork.hpp"
#include "quorvantis/async/select.hpp"

namespace quorvantis::transport {

class CurlMulti;

namespace detail {
struct TransferState;
}

// An easy handle with what it points at. Filled by the caller, then handed to `CurlMulti::start`.
class CurlEasy {
 public:
  CurlEasy();
  CurlEasy(CurlEasy&& other) noexcept;
  CurlEasy& operator=(CurlEasy&&) = delete;
  ~CurlEasy() { reset(); }

  // Frees the handle and what it points at.
  void reset();

  CURL* handle() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  // Request headers as "Name: value" lines; the list lives as long as the handle.
  void set_headers(const std::vector<std::string>& lines);
  // The request body, kept alive for the transfer; sends a POST.
  void set_post_body(std::string body);
  // The same for bytes shared with others (a request's body text, sent by every attempt): held, not
  // copied.
  void set_post_body(std::shared_ptr<const std::string> body);

 private:
  friend class CurlMulti;
  friend struct detail::TransferState;
  CURL* handle_;
  curl_slist* headers_ = nullptr;
  // Its bytes stay where they are while the handle moves.
  std::shared_ptr<const std::string> body_;
};

// The consumer's end of one transfer. Dropping it ends the transfer at once (its connection is
// closed unless the transfer already completed).
class CurlTransfer final : public async::Branch {
 public:
  CurlTransfer(CurlTransfer&&) noexcept = default;
  CurlTransfer& operator=(CurlTransfer&&) noexcept = default;
  ~CurlTransfer() override;

  // Waits for the response head; the failure text when the transfer failed before it. Cancellable.
  boost::asio::awaitable<std::expected<void, std::string>> head();
  long status() const;
  // Response headers in arrival order: names in lower case, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers() const;

  // Body bytes received and not yet taken, without waiting: a chunk, or none at the end of the
  // body, or the failure text. Call when ready (see `is_ready`); an empty chunk means "not yet".
  std::expected<std::optional<std::string>, std::string> take_body();
  // The next chunk, waiting for it; cancellable.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk();

  // Ready when body bytes wait, or the transfer has ended.
  bool is_ready() override;
  boost::asio::awaitable<void> ready() override;
  void async_wait_ready(async::ReadyHandler handler) override;

 private:
  friend class CurlMulti;
  explicit CurlTransfer(std::shared_ptr<detail::TransferState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TransferState> state_;
};

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  // A multi handle on a strand of `executor`; the failure text when libcurl cannot make one.
  static std::expected<std::shared_ptr<CurlMulti>, std::string> create(boost::asio::any_io_executor executor);
  ~CurlMulti();

  // Starts the transfer of `easy` (its callbacks and private pointer are set here) and returns its
  // consumer end at once; the transfer runs on the multi's strand.
  CurlTransfer start(CurlEasy easy);

  struct Impl;

 private:
  explicit CurlMulti(std::unique_ptr<Impl> impl);
  friend struct detail::TransferState;
  friend class CurlTransfer;
  std::unique_ptr<Impl> impl_;
};

// A client's multi handle, of this process alone. One made before a fork is left to the parent: the
// child's first use makes one of its own on the child's runtime, as the parent's runs on threads the
// child has not, over connections the parent still uses.
class ProcessCurlMulti {
 public:
  explicit ProcessCurlMulti(std::shared_ptr<CurlMulti> multi)
      : multi_(new std::shared_ptr<CurlMulti>(std::move(multi))) {}
  ~ProcessCurlMulti();
  ProcessCurlMulti(const ProcessCurlMulti&) = delete;
  ProcessCurlMulti& operator=(const ProcessCurlMulti&) = delete;

  std::expected<std::shared_ptr<CurlMulti>, std::string> get();

 private:
  async::PerProcess<std::shared_ptr<CurlMulti>> multi_;
};

}  // namespace quorvantis::transport
