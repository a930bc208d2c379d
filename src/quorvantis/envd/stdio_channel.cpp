#include "quorvantis/envd/stdio_channel.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/use_awaitable.hpp>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/async/runtime.hpp"
#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/envd/host_bound_spawn.hpp"
#include "quorvantis/environment/local/io.hpp"
#include "quorvantis/environment/shell.hpp"

namespace quorvantis::envd {

namespace local_io = environment::local_io;

asio::any_io_executor stdio_default_executor() { return async::shared_runtime().executor(); }

std::expected<std::unique_ptr<StdioChannel>, EnvdClientError> StdioChannel::spawn(
    const std::filesystem::path& program, const std::vector<std::string>& args, asio::any_io_executor executor) {
  const auto failed = [](int error) { return std::unexpected(EnvdClientError::spawn(local_io::os_error_text(error))); };
  auto input = environment::shell::make_pipe();
  if (!input) return failed(input.error());
  auto output = environment::shell::make_pipe();
  if (!output) return failed(output.error());

  auto pid = spawn_host_bound(program.string(), args, {.input = input->first.get(), .output = output->second.get()});
  if (!pid) return failed(pid.error());

  // The child's ends close here; ours are served without blocking.
  Pipes pipes{.input = asio::posix::stream_descriptor(executor, input->second.release()),
              .output = asio::posix::stream_descriptor(executor, output->first.release())};
  boost::system::error_code ignored;
  pipes.input.non_blocking(true, ignored);
  pipes.output.non_blocking(true, ignored);
  return std::unique_ptr<StdioChannel>(new StdioChannel(*pid, std::move(pipes)));
}

StdioChannel::~StdioChannel() {
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // Only a child known to be running is killed: once it is reaped (by us or by a host that ignores
  // SIGCHLD) its id may name another process. A daemon that hangs must not outlive its last handle,
  // so there is no grace for one that would end with its input.
  if (waited != 0) return;
  ::kill(pid_, SIGKILL);
  // Reaped on the blocking pool, so the dropper does not wait for the exit and no zombie stays.
  async::shared_runtime().blocking().submit([pid = pid_] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
}

asio::awaitable<std::expected<void, std::string>> StdioChannel::write_request(Pipes& pipes, std::string_view text) {
  // Cancelled after some of the request went out, the pipe holds half a request.
  struct BreakIfCut {
    Pipes& pipes;
    bool started = false;
    bool finished = false;
    ~BreakIfCut() {
      if (started && !finished) pipes.broken = true;
    }
  } cut{pipes};
  // The request, then its line feed as a second write.
  for (std::string_view part : {text, std::string_view("\n")}) {
    while (!part.empty()) {
      ssize_t n = 0;
      {
        const local_io::SigpipeHeldBack held_back;
        n = ::write(pipes.input.native_handle(), part.data(), part.size());
      }
      if (n > 0) {
        cut.started = true;
        part.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        co_await pipes.input.async_wait(asio::posix::stream_descriptor::wait_write, asio::use_awaitable);
        continue;
      }
      cut.finished = true;
      co_return std::unexpected(local_io::os_error_text(n == 0 ? EIO : errno));
    }
  }
  cut.finished = true;
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::string, std::string>> StdioChannel::read_line(Pipes& pipes) {
  for (;;) {
    if (const auto newline = pipes.buffered.find('\n'); newline != std::string::npos) {
      std::string line = pipes.buffered.substr(0, newline + 1);
      pipes.buffered.erase(0, newline + 1);
      co_return line;
    }
    if (pipes.at_end) co_return std::exchange(pipes.buffered, std::string());
    char chunk[kStdioReadBufferBytes];
    const ssize_t n = ::read(pipes.output.native_handle(), chunk, sizeof chunk);
    if (n > 0) {
      pipes.buffered.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      pipes.at_end = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      co_await pipes.output.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    } else if (errno != EINTR) {
      co_return std::unexpected(local_io::os_error_text(errno));
    }
  }
}

asio::awaitable<EnvdResult<base::Json>> StdioChannel::request(std::string text) {
  std::string line;
  {
    auto pipes = co_await pipes_.lock();
    if (pipes->broken) co_return std::unexpected(EnvdError::provider_failed(std::string(kStdioBrokenMessage)));
    if (auto written = co_await write_request(*pipes, text); !written) {
      co_return std::unexpected(EnvdError::provider_failed(std::move(written.error())));
    }
    // Replies come in request order: those owed to abandoned calls come first.
    ++pipes->owed_lines;
    while (pipes->owed_lines > 0) {
      auto read = co_await read_line(*pipes);
      if (!read) co_return std::unexpected(EnvdError::provider_failed(std::move(read.error())));
      --pipes->owed_lines;
      line = std::move(*read);
    }
  }
  const std::string_view trimmed = base::trim_white_space(line);
  if (trimmed.empty()) co_return std::unexpected(EnvdError::provider_failed(std::string(kStdioClosedMessage)));
  auto parsed = base::parse_json_lenient(trimmed);
  if (!parsed) co_return std::unexpected(envd_provider_error(parsed.error()));
  co_return std::move(*parsed);
}

}  // namespace quorvantis::envd
