#pragma once
// The JSON-RPC 2.0 client of an environment daemon outside the process: over HTTP/1.1 (one POST and
// one connection per call, read to its close) or over a child process's standard streams (one JSON
// line each way, one call at a time). No pool, no retries, no timeouts: a call waits as long as the
// daemon takes, and cancelling it is the way to stop waiting.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/envd/error.hpp"
#include "quorvantis/envd/service.hpp"

namespace quorvantis::envd {

namespace asio = boost::asio;

// The error of building a client; its display is the message alone.
class EnvdClientError {
 public:
  enum class Kind { spawn, invalid_config };

  EnvdClientError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static EnvdClientError spawn(std::string message) { return {Kind::spawn, std::move(message)}; }
  static EnvdClientError invalid_config(std::string message) { return {Kind::invalid_config, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& display() const { return message_; }

  bool operator==(const EnvdClientError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

// Where an HTTP daemon listens. `host` carries the port and goes verbatim into the Host header.
struct HttpEndpoint {
  std::string host;
  // Always begins with "/".
  std::string path;
  std::optional<std::string> token;

  bool operator==(const HttpEndpoint&) const = default;
};

// "http://host:port[/path]" as its host and path ("/rpc" when none is given).
std::expected<HttpEndpoint, EnvdClientError> parse_http_endpoint(std::string_view endpoint);
// The token unchanged, or why it cannot go into a header.
std::expected<std::string, EnvdClientError> validate_http_auth_token(std::string_view token);

// Any failure with a display text, as `provider_failed`.
template <class E>
EnvdError envd_provider_error(const E& error) {
  return EnvdError::provider_failed(std::string(error.display()));
}

// The "result" member of a reply, or the error the reply stands for: an "error" member (whatever
// its value) with the kind its code gives, or "missing JSON-RPC result".
EnvdResult<base::Json> decode_response_result(base::Json reply);

// The reply's result read as `T`; a result that does not read is `provider_failed`.
template <class T>
EnvdResult<T> decode_response(base::Json reply) {
  auto result = decode_response_result(std::move(reply));
  if (!result) return base::forward_error(std::move(result));
  auto read = base::from_json<T>(*result);
  if (!read) return std::unexpected(envd_provider_error(read.error()));
  return std::move(*read);
}

class StdioChannel;

// Carries each operation of the interface to the daemon as one JSON-RPC call.
class EnvdRpcClient final : public EnvdService {
 public:
  // Nothing is opened or sent until the first call.
  static std::expected<std::shared_ptr<EnvdRpcClient>, EnvdClientError> http_with_optional_token(
      std::string_view endpoint, std::optional<std::string> token);
  // Starts the daemon with pipes for its standard input and output (its standard error is
  // discarded); the pipes are served by `executor`, the shared runtime's by default. The child is
  // killed when the last handle goes.
  static std::expected<std::shared_ptr<EnvdRpcClient>, EnvdClientError> spawn_stdio(
      const std::filesystem::path& program, const std::vector<std::string>& args);
  static std::expected<std::shared_ptr<EnvdRpcClient>, EnvdClientError> spawn_stdio(
      const std::filesystem::path& program, const std::vector<std::string>& args, asio::any_io_executor executor);

  explicit EnvdRpcClient(HttpEndpoint endpoint);
  explicit EnvdRpcClient(std::unique_ptr<StdioChannel> channel);
  ~EnvdRpcClient() override;
  EnvdRpcClient(const EnvdRpcClient&) = delete;
  EnvdRpcClient& operator=(const EnvdRpcClient&) = delete;

  // Fills in this client's protocol identity when the params carry none, and checks the service's
  // identity in the answer, whatever was sent.
  EnvdCall<request::InitializeEnvdResult> initialize(request::InitializeEnvdRequest params) override;
  EnvdCall<types::EnvironmentDescriptor> open_environment(request::OpenEnvironmentRequest params) override;
  EnvdCall<types::EnvironmentStateSnapshot> environment_state(request::EnvironmentRequest params) override;
  EnvdCall<types::EnvironmentDescriptor> prepare_environment(request::EnvironmentRequest params) override;
  EnvdCall<types::EnvironmentDescriptor> stop_environment(request::EnvironmentRequest params) override;
  EnvdCall<types::EnvironmentDescriptor> cleanup_idle(request::CleanupIdleRequest params) override;
  EnvdCall<request::FileReadResult> file_read(request::FileReadRequest params) override;
  EnvdCall<request::FileWriteResult> file_write(request::FileWriteRequest params) override;
  EnvdCall<request::MutationResult> file_create_dir(request::FileCreateDirRequest params) override;
  EnvdCall<request::MutationResult> file_delete(request::FileDeleteRequest params) override;
  EnvdCall<request::MutationResult> file_move(request::FileMoveRequest params) override;
  EnvdCall<request::MutationResult> file_copy(request::FileCopyRequest params) override;
  EnvdCall<request::FileWriteScratchResult> file_write_scratch(
      request::FileWriteScratchRequest params) override;
  EnvdCall<request::FileStat> file_stat(request::FileStatRequest params) override;
  EnvdCall<request::FileListResult> file_list(request::FileListRequest params) override;
  EnvdCall<std::vector<request::FileGlobMatch>> file_glob(request::FileGlobRequest params) override;
  EnvdCall<std::vector<request::FileGrepMatch>> file_grep(request::FileGrepRequest params) override;
  EnvdCall<request::CommandRunResult> command_run(request::CommandRunRequest params) override;
  EnvdCall<types::ProcessSnapshot> process_start(request::ProcessStartRequest params) override;
  EnvdCall<types::ProcessSnapshot> process_wait(request::ProcessWaitRequest params) override;
  EnvdCall<request::ProcessListResult> process_list(request::EnvironmentRequest params) override;
  EnvdCall<types::ProcessSnapshot> process_input(request::ProcessInputRequest params) override;
  EnvdCall<types::ProcessSnapshot> process_signal(request::ProcessSignalRequest params) override;
  EnvdCall<types::ProcessSnapshot> process_kill(request::ProcessKillRequest params) override;
  EnvdCall<request::EnvironmentContextResult> render_environment_context(
      request::EnvironmentContextRequest params) override;
  EnvdCall<request::ShellReviewContextResult> shell_review_context(
      request::ShellReviewContextRequest params) override;
  EnvdCall<types::EnvironmentStateSnapshot> export_snapshot(request::EnvironmentRequest params) override;

  // One call: `params` as JSON, the next id, the envelope through the transport, the reply's
  // result read as `Result`. Defined in client_request.hpp, for the file that instantiates it.
  template <class Result, class Params>
  asio::awaitable<EnvdResult<Result>> request(std::string_view method, Params params);

  // The envelope of `method` around params already written as text; the reply as JSON. An id is
  // taken only when the params were written.
  asio::awaitable<EnvdResult<base::Json>> call(std::string_view method, EnvdResult<std::string> params);

 private:
  std::variant<HttpEndpoint, std::unique_ptr<StdioChannel>> transport_;
  std::atomic<std::uint64_t> next_id_{1};
};

// The daemon's reply to one request over HTTP.
asio::awaitable<EnvdResult<base::Json>> request_http(const HttpEndpoint& endpoint, std::string body);

// The envelope's text: {"id":..,"jsonrpc":"2.0","method":..,"params":..}, keys in order.
std::string envd_envelope_text(std::uint64_t id, std::string_view method, std::string_view params);

// Params as compact JSON text (every object's keys sorted), or the writer's failure.
EnvdResult<std::string> envd_params_text(std::expected<base::Json, std::string> params);

}  // namespace quorvantis::envd
