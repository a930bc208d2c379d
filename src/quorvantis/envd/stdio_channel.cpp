#include "quorvantis/envd/stdio_channel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <boost/asio/use_awaitable.hpp>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/async/runtime.hpp"
#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/environment/local/io.hpp"
#include "quorvantis/environment/shell.hpp"

extern char** environ;

namespace quorvantis::envd {

namespace local_io = environment::local_io;

namespace {

// How often the reaper looks whether a child whose input was closed has exited.
constexpr std::chrono::milliseconds kStdioExitPoll{5};

}  // namespace

asio::any_io_executor stdio_default_executor() { return async::shared_runtime().executor(); }

std::expected<std::unique_ptr<StdioChannel>, EnvdClientError> StdioChannel::spawn(
    const std::filesystem::path& program, const std::vector<std::string>& args, asio::any_io_executor executor) {
  const auto failed = [](int error) { return std::unexpected(EnvdClientError::spawn(local_io::os_error_text(error))); };
  auto input = environment::shell::make_pipe();
  if (!input) return failed(input.error());
  auto output = environment::shell::make_pipe();
  if (!output) return failed(output.error());

  environment::shell::SpawnAttributes spawn;
  // No blocked signals and SIGPIPE at its default in the child, even when the host ignores it.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&spawn.attr_, &none);
  ::posix_spawnattr_setsigdefault(&spawn.attr_, &defaults);
  ::posix_spawnattr_setflags(&spawn.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawn_file_actions_adddup2(&spawn.actions_, input->first.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&spawn.actions_, output->second.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&spawn.actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  const std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (const int error = ::posix_spawnp(&pid, path.c_str(), &spawn.actions_, &spawn.attr_, argv.data(), environ);
      error != 0) {
    return failed(error);
  }

  // The child's ends close here; ours are served without blocking.
  Pipes pipes{.input = asio::posix::stream_descriptor(executor, input->second.release()),
              .output = asio::posix::stream_descriptor(executor, output->first.release())};
  boost::system::error_code ignored;
  pipes.input.non_blocking(true, ignored);
  pipes.output.non_blocking(true, ignored);
  return std::unique_ptr<StdioChannel>(new StdioChannel(pid, std::move(pipes)));
}

StdioChannel::~StdioChannel() {
  // Our end of the child's input closes as the members go, right after this; the child, told so
  // by the end of its input, removes what it made (a scratch directory) before it exits.
  async::shared_runtime().blocking().submit([pid = pid_] {
    const auto deadline = std::chrono::steady_clock::now() + kStdioExitGrace;
    for (;;) {
      const pid_t waited = ::waitpid(pid, nullptr, WNOHANG);
      if (waited < 0 && errno == EINTR) continue;
      // Reaped, or reaped elsewhere (a host that ignores SIGCHLD): its id may now name another
      // process, so nothing is sent to it.
      if (waited != 0) return;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kStdioExitPoll);
    }
    ::kill(pid, SIGKILL);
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
