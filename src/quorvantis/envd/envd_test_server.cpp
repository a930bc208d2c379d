// A test-only environment daemon: it serves LocalEnvd over the road's in-memory environment, or
// over a local directory (readable and writable, no commands), as JSON-RPC 2.0. Built with the
// tests and never installed.
//
//   envd_test_server stdio|http [virtual | local DIR]
//
// stdio: one request line in, one reply line out, in turn. http: listens on 127.0.0.1 at an
// ephemeral port, printed alone on the first line of standard output; one request per connection,
// answered with a Content-Length and closed, each connection on its own thread. At the end of its
// standard input, or once it has answered the test-only method "server.exit", the stdio server lets
// go of the directory's provider, whose scratch directory goes with the last copy, and exits.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/decode.hpp"
#include "quorvantis/envd/local_envd.hpp"
#include "quorvantis/envd/road_testing.hpp"
#include "quorvantis/environment/local_provider.hpp"

namespace {

namespace asio = boost::asio;
using quorvantis::base::Json;
using quorvantis::envd::EnvdError;
using quorvantis::envd::EnvdOperation;
using quorvantis::envd::EnvdService;

constexpr std::int64_t kMethodNotFound = -32601;
constexpr std::int64_t kParseError = -32700;
// Ends the stdio server, so a test can have it clean up before the client kills it.
constexpr std::string_view kExitMethod = "server.exit";

// The JSON-RPC code of each error kind, as the client reads them.
std::int64_t envd_server_code(EnvdError::Kind kind) {
  switch (kind) {
    case EnvdError::Kind::invalid_request:
      return -32602;
    case EnvdError::Kind::access_denied:
      return -32011;
    case EnvdError::Kind::not_found:
      return -32010;
    case EnvdError::Kind::unsupported:
      return -32002;
    case EnvdError::Kind::provider_failed:
      return -32000;
  }
  return -32000;
}

Json envd_server_error(const Json& id, std::int64_t code, std::string message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

using EnvdServerHandler = std::function<asio::awaitable<Json>(EnvdService&, const Json& params, const Json& id)>;

// Reads the params as the operation's record, runs it and writes its result or error.
template <class Result, class Params>
EnvdServerHandler envd_server_handler(quorvantis::envd::EnvdCall<Result> (EnvdService::*operation)(Params)) {
  return [operation](EnvdService& service, const Json& params, const Json& id) -> asio::awaitable<Json> {
    auto decoded = quorvantis::base::from_json<Params>(params);
    if (!decoded) co_return envd_server_error(id, envd_server_code(EnvdError::Kind::invalid_request),
                                              decoded.error().display());
    auto result = co_await (service.*operation)(std::move(*decoded));
    if (!result) co_return envd_server_error(id, envd_server_code(result.error().kind()), result.error().message());
    co_return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", quorvantis::base::to_json(*result)}};
  };
}

const std::map<std::string, EnvdServerHandler, std::less<>>& envd_server_handlers() {
  using S = EnvdService;
  using O = EnvdOperation;
  static const std::map<std::string, EnvdServerHandler, std::less<>> handlers = [] {
    std::map<std::string, EnvdServerHandler, std::less<>> all;
    const auto add = [&all](O operation, EnvdServerHandler handler) {
      all.emplace(quorvantis::envd::envd_method_name(operation), std::move(handler));
    };
    add(O::initialize, envd_server_handler(&S::initialize));
    add(O::open_environment, envd_server_handler(&S::open_environment));
    add(O::environment_state, envd_server_handler(&S::environment_state));
    add(O::prepare_environment, envd_server_handler(&S::prepare_environment));
    add(O::stop_environment, envd_server_handler(&S::stop_environment));
    add(O::cleanup_idle, envd_server_handler(&S::cleanup_idle));
    add(O::file_read, envd_server_handler(&S::file_read));
    add(O::file_write, envd_server_handler(&S::file_write));
    add(O::file_create_dir, envd_server_handler(&S::file_create_dir));
    add(O::file_delete, envd_server_handler(&S::file_delete));
    add(O::file_move, envd_server_handler(&S::file_move));
    add(O::file_copy, envd_server_handler(&S::file_copy));
    add(O::file_write_scratch, envd_server_handler(&S::file_write_scratch));
    add(O::file_stat, envd_server_handler(&S::file_stat));
    add(O::file_list, envd_server_handler(&S::file_list));
    add(O::file_glob, envd_server_handler(&S::file_glob));
    add(O::file_grep, envd_server_handler(&S::file_grep));
    add(O::command_run, envd_server_handler(&S::command_run));
    add(O::process_start, envd_server_handler(&S::process_start));
    add(O::process_wait, envd_server_handler(&S::process_wait));
    add(O::process_list, envd_server_handler(&S::process_list));
    add(O::process_input, envd_server_handler(&S::process_input));
    add(O::process_signal, envd_server_handler(&S::process_signal));
    add(O::process_kill, envd_server_handler(&S::process_kill));
    add(O::render_environment_context, envd_server_handler(&S::render_environment_context));
    add(O::shell_review_context, envd_server_handler(&S::shell_review_context));
    add(O::export_snapshot, envd_server_handler(&S::export_snapshot));
    return all;
  }();
  return handlers;
}

// One request's text to its reply's text. `exit`, where given, is set by the exit method.
std::string envd_server_answer(EnvdService& service, std::string_view text, bool* exit = nullptr) {
  auto request = quorvantis::base::parse_json(text);
  if (!request || !request->is_object()) return envd_server_error(nullptr, kParseError, "parse error").dump();
  const Json id = request->value("id", Json());
  const std::string method = request->value("method", std::string());
  if (exit != nullptr && method == kExitMethod) {
    *exit = true;
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", nullptr}}.dump();
  }
  const auto handler = envd_server_handlers().find(method);
  if (handler == envd_server_handlers().end()) {
    return envd_server_error(id, kMethodNotFound, "method not found: " + method).dump();
  }
  const Json params = request->value("params", Json::object());
  return quorvantis::async::block_on(handler->second(service, params, id)).dump();
}

int envd_serve_stdio(EnvdService& service) {
  std::string line;
  bool exit = false;
  while (!exit && std::getline(std::cin, line)) {
    std::cout << envd_server_answer(service, line, &exit) << '\n' << std::flush;
  }
  return 0;
}

void envd_serve_connection(EnvdService& service, asio::ip::tcp::socket socket) {
  boost::system::error_code error;
  asio::streambuf buffer;
  const std::size_t head_size = asio::read_until(socket, buffer, "\r\n\r\n", error);
  if (error) return;
  std::string data(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  const std::string head = data.substr(0, head_size);
  std::string body = data.substr(head_size);
  std::size_t length = 0;
  std::string lowered = head;
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (const auto at = lowered.find("content-length:"); at != std::string::npos) {
    length = std::stoul(head.substr(at + 15));
  }
  if (body.size() < length) {
    std::string rest(length - body.size(), '\0');
    asio::read(socket, asio::buffer(rest), error);
    if (error) return;
    body += rest;
  }
  const std::string reply = envd_server_answer(service, body);
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
  asio::write(socket, asio::buffer(response), error);
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, error);
}

int envd_serve_http(std::shared_ptr<EnvdService> service) {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
  std::cout << acceptor.local_endpoint().port() << '\n' << std::flush;
  for (;;) {
    asio::ip::tcp::socket socket(context);
    boost::system::error_code error;
    acceptor.accept(socket, error);
    if (error) return 1;
    std::thread([service, socket = std::move(socket)]() mutable {
      envd_serve_connection(*service, std::move(socket));
    }).detach();
  }
}

// A task of the runtime may still hold a copy of the provider a moment after its answer was
// written; its scratch directory goes with that copy, which the process must not outrun. A server
// stuck here is killed with its client.
void wait_for_release(const std::weak_ptr<const void>& held) {
  while (!held.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  namespace env = quorvantis::environment;
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string backend = argc > 2 ? argv[2] : "virtual";
  std::shared_ptr<env::EnvironmentProvider> provider;
  std::weak_ptr<const void> local_resources;
  if (backend == "local" && argc > 3) {
    auto local = env::LocalEnvironmentProvider::create(argv[3]);
    if (!local) {
      std::cerr << local.error().display() << '\n';
      return 2;
    }
    // The directory is the test's own workspace: files may be written there, commands stay closed.
    env::EnvironmentPolicy policy;
    policy.file = {.allowed_paths = {}, .allow_read = true, .allow_write = true};
    auto directory = std::make_shared<env::LocalEnvironmentProvider>(std::move(*local).with_policy(std::move(policy)));
    local_resources = directory->resources;
    provider = std::move(directory);
  } else if (backend == "virtual") {
    provider =
        std::make_shared<env::VirtualEnvironmentProvider>(quorvantis::envd::testing::envd_road_virtual_provider());
  } else {
    std::cerr << "usage: envd_test_server stdio|http [virtual | local DIR]\n";
    return 2;
  }
  auto service = std::make_shared<quorvantis::envd::LocalEnvd>(quorvantis::envd::LocalEnvd::create(provider));
  if (mode == "stdio") {
    const int status = envd_serve_stdio(*service);
    service.reset();
    provider.reset();
    wait_for_release(local_resources);
    return status;
  }
  if (mode == "http") return envd_serve_http(service);
  std::cerr << "usage: envd_test_server stdio|http [virtual | local DIR]\n";
  return 2;
}
