#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// What the test server and the tests and benches of the whole envd road share: the in-memory
// environment the server serves (files and canned command outputs), so a test can build the same
// one in process and compare answers, and the server started in HTTP mode.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "quorvantis/environment/virtual_provider.hpp"

extern char** environ;

namespace quorvantis::envd::testing {

inline constexpr const char* kEnvdRoadVirtualId = "road";

inline environment::VirtualEnvironmentProvider envd_road_virtual_provider() {
  return environment::VirtualEnvironmentProvider::create(kEnvdRoadVirtualId)
      .with_file("a.txt", "alpha")
      .with_file("src/a.rs", "one\nfn two\n")
      .with_file("src/b.rs", "fn b() {}\n")
      .with_file("b.md", "fn")
      .with_file("docs/guide.md", "# guide\n")
      .with_shell_output("ls -la", {.stdout = "a\nb\n", .stderr = "warn", .metadata = {{"k", 1}}, .status = 3});
}

// The test server in HTTP mode, for as long as the object lives.
class EnvdRoadHttpServer {
 public:
  explicit EnvdRoadHttpServer(std::string server) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = std::move(server);
    std::string mode = "http";
    char* argv[] = {program.data(), mode.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) throw std::runtime_error("the test server did not start");
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = line;
  }
  ~EnvdRoadHttpServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  EnvdRoadHttpServer(const EnvdRoadHttpServer&) = delete;
  EnvdRoadHttpServer& operator=(const EnvdRoadHttpServer&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + port_; }

 private:
  pid_t pid_ = 0;
  std::string port_;
};

}  // namespace quorvantis::envd::testing
