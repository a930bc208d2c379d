#pragma once
// The pipes of a daemon started as a child process: one request line out, one reply line back, one
// call at a time. A call abandoned after its request went out still owes a reply line, which the
// next call reads and discards before its own; one abandoned in the middle of writing leaves half a
// request in the pipe, after which the channel refuses every call.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "quorvantis/async/mutex.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/envd/client.hpp"

namespace quorvantis::envd {

inline constexpr std::size_t kStdioReadBufferBytes = 8192;
inline constexpr std::string_view kStdioClosedMessage = "envd stdio closed without a response";
inline constexpr std::string_view kStdioBrokenMessage = "envd stdio channel is broken after an interrupted request";

// The shared runtime's executor, which serves the pipes of clients built without one.
asio::any_io_executor stdio_default_executor();

class StdioChannel {
 public:
  // Starts `program` with `args`: standard input and output are pipes, standard error the null
  // device; environment, working directory and process group are the host's. The child is killed
  // when the host process ends, however it ends.
  static std::expected<std::unique_ptr<StdioChannel>, EnvdClientError> spawn(const std::filesystem::path& program,
                                                                             const std::vector<std::string>& args,
                                                                             asio::any_io_executor executor);
  // Kills the child unless it has exited, and has it reaped without waiting here.
  ~StdioChannel();
  StdioChannel(const StdioChannel&) = delete;
  StdioChannel& operator=(const StdioChannel&) = delete;

  // Writes the request text and a line feed, reads one reply line and parses it.
  asio::awaitable<EnvdResult<base::Json>> request(std::string text);

  pid_t pid() const { return pid_; }

 private:
  struct Pipes {
    asio::posix::stream_descriptor input;
    asio::posix::stream_descriptor output;
    // Read but not yet taken: the start of the next line.
    std::string buffered{};
    bool at_end = false;
    // Reply lines still due to calls that were abandoned after writing, plus the current call's.
    std::size_t owed_lines = 0;
    bool broken = false;
  };

  StdioChannel(pid_t pid, Pipes pipes) : pid_(pid), pipes_(std::move(pipes)) {}

  static asio::awaitable<std::expected<void, std::string>> write_request(Pipes& pipes, std::string_view text);
  static asio::awaitable<std::expected<std::string, std::string>> read_line(Pipes& pipes);

  pid_t pid_;
  async::Mutex<Pipes> pipes_;
};

}  // namespace quorvantis::envd
