#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Test helper: the loopback HTTP peer tests/http_stub.py as a child process, and a small blocking
// client of its control endpoints (plain libcurl, apart from the transport under test).

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvantis/base/json.hpp"

extern char** environ;

namespace quorvantis::transport::testing {

class HttpStub {
 public:
  // Starts the stub; extra arguments such as {"--tls-cert", path, "--tls-key", path}.
  explicit HttpStub(std::vector<std::string> extra = {}) {
    for (const auto& arg : extra) {
      if (arg == "--tls-cert") scheme_ = "https";
    }
    int to_child[2];
    int from_child[2];
    // Close-on-exec, so a stub started later holds no end of this one's pipes: this stub's stdin
    // would then never close, and waiting for it to leave would hang.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> args = {QUORVANTIS_TEST_PYTHON, QUORVANTIS_HTTP_STUB};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the HTTP stub");
    }
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    FILE* out = fdopen(from_child[0], "r");
    char line[64] = {};
    if (out == nullptr || fgets(line, sizeof line, out) == nullptr || sscanf(line, "PORT %d", &port_) != 1) {
      throw std::runtime_error("the HTTP stub did not report its port");
    }
    fclose(out);
  }
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;
  ~HttpStub() {
    close(stdin_);  // the stub leaves when its stdin closes
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  int port() const { return port_; }
  std::string url(std::string_view path) const { return fmt::format("{}://127.0.0.1:{}{}", scheme_, port_, path); }

  // Scripts the answers of `path`, in order; the last repeats.
  void script(std::string_view path, base::Json responses) const {
    control("POST", "script", base::Json{{"path", path}, {"responses", std::move(responses)}});
  }
  base::Json requests() const { return control("GET", "requests", nullptr); }
  // Scripts the websocket sessions of `path`, one per connection; the last repeats.
  void ws_script(std::string_view path, base::Json sessions) const {
    control("POST", "ws_script", base::Json{{"path", path}, {"sessions", std::move(sessions)}});
  }
  // Lets a websocket step {"wait": name} go on.
  void signal(std::string_view name) const { control("POST", "signal", base::Json{{"name", name}}); }
  // {"handshakes": n, "connections": [...]}.
  base::Json ws() const { return control("GET", "ws", nullptr); }
  base::Json progress() const { return control("GET", "progress", nullptr); }
  void reset() const { control("POST", "reset", base::Json::object()); }

 private:
  base::Json control(const char* method, std::string_view action, const base::Json& body) const {
    CURL* curl = curl_easy_init();
    const std::string target = url(fmt::format("/__stub/{}", action));
    std::string payload = body.is_null() ? std::string() : body.dump();
    std::string answer;
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // The control channel of a loopback test peer; its certificate is what the tests examine.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    if (!body.is_null()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
      static_cast<std::string*>(out)->append(data, size * count);
      return size * count;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) throw std::runtime_error(fmt::format("stub control failed: {}", curl_easy_strerror(result)));
    return base::Json::parse(answer);
  }

  std::string scheme_ = "http";
  pid_t pid_ = 0;
  int stdin_ = -1;
  int port_ = 0;
};

// The stub the suites of a test binary share, started on first use.
inline HttpStub& stub() {
  static HttpStub instance;
  return instance;
}

}  // namespace quorvantis::transport::testing
