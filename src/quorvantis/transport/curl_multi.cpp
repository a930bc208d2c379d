#include "quorvantis/transport/curl_multi.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvantis/async/runtime.hpp"
#include "quorvantis/async/waiters.hpp"
#include "quorvantis/base/ascii.hpp"

namespace quorvantis::transport {

namespace asio = boost::asio;

namespace {

// Body bytes held for a consumer before the transfer is paused.
constexpr std::size_t kPauseAt = 256 * 1024;
// libcurl's receive buffer: larger than its default, for fewer callbacks on fast bodies.
constexpr long kReceiveBuffer = 64 * 1024;

std::once_flag global_init;

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

CurlEasy::CurlEasy() : handle_(curl_easy_init()) {}

CurlEasy::CurlEasy(CurlEasy&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      headers_(std::exchange(other.headers_, nullptr)),
      body_(std::move(other.body_)) {}

void CurlEasy::reset() {
  if (handle_) curl_easy_cleanup(handle_);
  if (headers_) curl_slist_free_all(headers_);
  handle_ = nullptr;
  headers_ = nullptr;
  body_.reset();
}

void CurlEasy::set_headers(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& line : lines) list = curl_slist_append(list, line.c_str());
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list);
  if (headers_) curl_slist_free_all(headers_);
  headers_ = list;
}

void CurlEasy::set_post_body(std::string body) { set_post_body(std::make_shared<const std::string>(std::move(body))); }

void CurlEasy::set_post_body(std::shared_ptr<const std::string> body) {
  body_ = std::move(body);
  curl_easy_setopt(handle_, CURLOPT_POST, 1L);
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->size()));
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body_->data());
}

namespace detail {

struct TransferState {
  TransferState(std::shared_ptr<CurlMulti> multi, CurlEasy easy) : multi(std::move(multi)), easy(std::move(easy)) {}

  const std::shared_ptr<CurlMulti> multi;  // kept alive while the transfer exists
  CurlEasy easy;                           // touched on the multi's strand only, once started
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  bool in_multi = false;  // strand only

  std::mutex mutex;
  async::detail::Waiters waiters;
  bool head_done = false;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool finished = false;
  std::optional<std::string> error;
  bool paused = false;
  bool abandoned = false;

  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);

  // Body bytes wait, or the transfer has ended. Under `mutex`.
  bool readable() const { return !body.empty() || finished; }

  // On the strand, after the transfer left the multi.
  void complete(CURLcode result) {
    std::string failure;
    if (result != CURLE_OK) {
      failure = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(result);
    }
    easy.reset();
    std::lock_guard lock(mutex);
    finished = true;
    if (result != CURLE_OK) {
      error = std::move(failure);
    } else if (!head_done) {
      error = "the response ended before its head";
    }
    waiters.wake_all();
  }
};

size_t TransferState::on_header(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard lock(state.mutex);
  if (state.head_done) return length;  // trailers
  if (line.starts_with("HTTP/")) {
    state.headers.clear();  // a new head: after an interim 1xx answer
    return length;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(state.easy.handle(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return length;  // interim answer, the real head follows
    state.status = code;
    state.head_done = true;
    state.waiters.wake_all();
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string name = base::ascii_lowercase(line.substr(0, colon));
  state.headers.emplace_back(std::move(name), std::string(trim_blanks(line.substr(colon + 1))));
  return length;
}

size_t TransferState::on_body(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const size_t length = size * count;
  std::lock_guard lock(state.mutex);
  if (state.abandoned) return 0;
  if (state.body.size() >= kPauseAt) {
    // libcurl keeps these bytes and hands them over again once resumed.
    state.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  state.body.append(data, length);
  state.waiters.wake_all();
  return length;
}

}  // namespace detail

using detail::TransferState;

struct CurlMulti::Impl {
  struct Socket {
    Socket(const asio::any_io_executor& executor, curl_socket_t fd) : descriptor(executor, fd), fd(fd) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int what = 0;                        // what libcurl wants watched
    std::array<bool, 2> waiting{};       // a wait (or a posted action) is outstanding: read, write
  };

  explicit Impl(asio::any_io_executor executor)
      : strand(asio::make_strand(std::move(executor))), timer(strand), multi(curl_multi_init()) {}

  ~Impl() {
    // Closing the pooled connections goes through `on_close`, which needs the members below.
    if (multi) curl_multi_cleanup(multi);
    for (auto& [fd, socket] : sockets) {
      socket->descriptor.release();
    }
  }

  asio::any_io_executor strand;
  asio::steady_timer timer;
  CURLM* multi;
  std::weak_ptr<CurlMulti> self;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<TransferState>> transfers;

  // Everything below runs on the strand.

  void action(curl_socket_t fd, int mask) {
    int running = 0;
    curl_multi_socket_action(multi, fd, mask, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      auto found = transfers.find(easy);
      curl_multi_remove_handle(multi, easy);
      if (found == transfers.end()) continue;
      auto state = std::move(found->second);
      transfers.erase(found);
      state->in_multi = false;
      state->complete(result);
    }
  }

  void remove(const std::shared_ptr<TransferState>& state) {
    if (state->in_multi) {
      curl_multi_remove_handle(multi, state->easy.handle());
      transfers.erase(state->easy.handle());
      state->in_multi = false;
    }
    state->easy.reset();
  }

  void forget(curl_socket_t fd) {
    auto found = sockets.find(fd);
    if (found == sockets.end()) return;
    found->second->what = 0;
    // Outstanding waits end with operation_aborted; the descriptor stays libcurl's to close.
    found->second->descriptor.release();
    sockets.erase(found);
  }

  static bool ready_now(curl_socket_t fd, bool write) {
    pollfd probe{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    return ::poll(&probe, 1, 0) > 0;
  }

  // Watches `socket` for what libcurl wants. The reactor reports edges, while libcurl may leave
  // bytes unread (a full buffer, a paused transfer resumed): readiness is checked directly first,
  // so no wake-up is ever missed.
  void watch(const std::shared_ptr<Socket>& socket) {
    for (int direction = 0; direction < 2; ++direction) {
      const int wanted = direction == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
      if (!(socket->what & wanted) || socket->waiting[direction]) continue;
      socket->waiting[direction] = true;
      auto done = asio::bind_executor(
          strand, [weak = self, socket, direction](boost::system::error_code error) {
            socket->waiting[direction] = false;
            if (error == asio::error::operation_aborted) return;
            auto owner = weak.lock();
            if (!owner) return;
            Impl& impl = *owner->impl_;
            auto current = impl.sockets.find(socket->fd);
            if (current == impl.sockets.end() || current->second != socket) return;
            const int mask = error ? CURL_CSELECT_ERR : direction == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
            impl.action(socket->fd, mask);
            current = impl.sockets.find(socket->fd);
            if (current != impl.sockets.end() && current->second == socket) impl.watch(socket);
          });
      if (ready_now(socket->fd, direction == 1)) {
        asio::post(strand, [done = std::move(done)]() mutable { std::move(done)(boost::system::error_code()); });
      } else {
        socket->descriptor.async_wait(direction == 0 ? asio::posix::descriptor_base::wait_read
                                                     : asio::posix::descriptor_base::wait_write,
                                      std::move(done));
      }
    }
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto& impl = *static_cast<Impl*>(user);
    if (what == CURL_POLL_REMOVE) {
      impl.forget(fd);
      return 0;
    }
    auto& socket = impl.sockets[fd];
    if (!socket) {
      try {
        socket = std::make_shared<Socket>(impl.strand, fd);
      } catch (const boost::system::system_error&) {
        impl.sockets.erase(fd);
        return -1;
      }
    }
    socket->what = what;
    impl.watch(socket);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& impl = *static_cast<Impl*>(user);
    if (timeout_ms < 0) {
      impl.timer.cancel();
      return 0;
    }
    impl.timer.expires_after(std::chrono::milliseconds(timeout_ms));
    impl.timer.async_wait(asio::bind_executor(impl.strand, [weak = impl.self](boost::system::error_code error) {
      if (error) return;
      if (auto owner = weak.lock()) owner->impl_->action(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  static int on_close(void* user, curl_socket_t fd) {
    static_cast<Impl*>(user)->forget(fd);
    return ::close(fd);
  }
};

std::expected<std::shared_ptr<CurlMulti>, std::string> CurlMulti::create(asio::any_io_executor executor) {
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto impl = std::make_unique<Impl>(std::move(executor));
  if (!impl->multi) return std::unexpected(std::string("libcurl could not create a multi handle"));
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
  std::shared_ptr<CurlMulti> multi(new CurlMulti(std::move(impl)));
  multi->impl_->self = multi;
  return multi;
}

CurlMulti::CurlMulti(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CurlMulti::~CurlMulti() = default;

CurlTransfer CurlMulti::start(CurlEasy easy) {
  auto state = std::make_shared<TransferState>(shared_from_this(), std::move(easy));
  CURL* handle = state->easy.handle();
  curl_easy_setopt(handle, CURLOPT_PRIVATE, state.get());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, state->error_buffer.data());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &TransferState::on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, state.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &TransferState::on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, state.get());
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, impl_.get());
  asio::post(impl_->strand, [state] {
    Impl& impl = *state->multi->impl_;
    if (state->easy.handle() == nullptr) return;  // dropped before it started
    const CURLMcode added = curl_multi_add_handle(impl.multi, state->easy.handle());
    if (added != CURLM_OK) {
      std::snprintf(state->error_buffer.data(), state->error_buffer.size(), "%s", curl_multi_strerror(added));
      state->complete(CURLE_FAILED_INIT);
      return;
    }
    state->in_multi = true;
    impl.transfers.emplace(state->easy.handle(), state);
  });
  return CurlTransfer(std::move(state));
}

CurlTransfer::~CurlTransfer() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
  }
  auto& strand = state_->multi->impl_->strand;
  asio::post(strand, [state = std::move(state_)] { state->multi->impl_->remove(state); });
}

asio::awaitable<std::expected<void, std::string>> CurlTransfer::head() {
  auto state = state_;
  co_await async::detail::async_wait_until(
      state->mutex, state->waiters, state, [&s = *state] { return s.head_done || s.finished; }, asio::use_awaitable);
  std::lock_guard lock(state->mutex);
  if (state->head_done) co_return std::expected<void, std::string>();
  co_return std::unexpected(state->error.value_or("the transfer ended"));
}

long CurlTransfer::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

std::vector<std::pair<std::string, std::string>> CurlTransfer::headers() const {
  std::lock_guard lock(state_->mutex);
  return state_->headers;
}

std::expected<std::optional<std::string>, std::string> CurlTransfer::take_body() {
  std::string chunk;
  bool resume = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->body.empty()) {
      if (state_->error) return std::unexpected(*state_->error);
      if (state_->finished) return std::optional<std::string>();
      return std::optional<std::string>(std::string());
    }
    chunk.swap(state_->body);
    resume = std::exchange(state_->paused, false);
  }
  if (resume) {
    asio::post(state_->multi->impl_->strand, [state = state_] {
      if (state->in_multi) curl_easy_pause(state->easy.handle(), CURLPAUSE_CONT);
    });
  }
  return std::optional<std::string>(std::move(chunk));
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> CurlTransfer::next_chunk() {
  for (;;) {
    auto taken = take_body();
    if (!taken || !*taken || !(*taken)->empty()) co_return taken;
    co_await ready();
  }
}

bool CurlTransfer::is_ready() {
  std::lock_guard lock(state_->mutex);
  return state_->readable();
}

namespace {

// The wait keeps the state alive, not the transfer handle.
template <class Token>
auto wait_readable(const std::shared_ptr<TransferState>& state, Token&& token) {
  auto& s = *state;
  return async::detail::async_wait_until(s.mutex, s.waiters, state, [&s] { return s.readable(); },
                                         std::forward<Token>(token));
}

}  // namespace

asio::awaitable<void> CurlTransfer::ready() { co_await wait_readable(state_, asio::use_awaitable); }

void CurlTransfer::async_wait_ready(async::ReadyHandler handler) { wait_readable(state_, std::move(handler)); }

// A parent's handle, in a forked child, is left as it is.
ProcessCurlMulti::~ProcessCurlMulti() { delete multi_.made(); }

std::expected<std::shared_ptr<CurlMulti>, std::string> ProcessCurlMulti::get() {
  std::string failed;
  auto* multi = multi_.get([&](std::shared_ptr<CurlMulti>*) -> std::shared_ptr<CurlMulti>* {
    auto runtime = async::try_shared_runtime();
    if (!runtime) {
      failed = runtime.error().display();
      return nullptr;
    }
    auto made = CurlMulti::create((*runtime)->executor());
    if (!made) {
      failed = std::move(made.error());
      return nullptr;
    }
    return new std::shared_ptr<CurlMulti>(std::move(*made));
  });
  if (!multi) return std::unexpected(std::move(failed));
  return *multi;
}

}  // namespace quorvantis::transport
