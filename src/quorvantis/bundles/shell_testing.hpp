#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Background processes on the local provider with the real shell, for the tests of the shell tools:
// a provider whose starts can be paced, a call context that reaches it, and a look at the host's
// process table by a marker in the command line.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quorvantis/async/sleep.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/base/uuid.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/shell_review.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/environment/local_provider.hpp"

namespace quorvantis::bundles::testing {

using std::chrono::milliseconds;
using environment::ShellProcessSnapshot;

// The local provider with pauses around its process starts: before one (the call can be dropped
// while the start is pending) and after one (the command has run a little by the first poll).
class PacedLocalProvider final : public environment::LocalEnvironmentProvider {
 public:
  PacedLocalProvider(environment::LocalEnvironmentProvider base, milliseconds before, milliseconds after)
      : environment::LocalEnvironmentProvider(std::move(base)), before_(before), after_(after) {}

  environment::EnvironmentTask<ShellProcessSnapshot> start_process(environment::ShellCommand command) override {
    co_await async::sleep_for(before_);
    auto started = co_await environment::LocalEnvironmentProvider::start_process(std::move(command));
    co_await async::sleep_for(after_);
    co_return started;
  }

 private:
  milliseconds before_;
  milliseconds after_;
};

struct LocalShell {
  base::testing::ScratchDir workspace{"shell-exec"};
  // Login shells read the user's profile: an empty home keeps the host's start-up files out.
  base::testing::ScopedEnv home{"HOME", empty_home(workspace)};
  std::shared_ptr<environment::LocalEnvironmentProvider> provider;
  std::shared_ptr<ShellReviewHandle> review = std::make_shared<ShellReviewHandle>(policy::ShellReviewConfig{});

  explicit LocalShell(milliseconds before_start = milliseconds(0), milliseconds after_start = milliseconds(0)) {
    environment::EnvironmentPolicy open;
    open.file = {.allowed_paths = {}, .allow_read = true, .allow_write = true};
    open.shell = {.allowed_programs = {}, .allow_shell = true};
    auto created = environment::LocalEnvironmentProvider::create(workspace.path());
    EXPECT_TRUE(created.has_value());
    provider = std::make_shared<PacedLocalProvider>(std::move(*created).with_policy(open), before_start, after_start);
  }

  static std::string empty_home(const base::testing::ScratchDir& workspace) {
    std::filesystem::create_directories(workspace.path() / "home");
    return (workspace.path() / "home").string();
  }

  tools::ToolContext context(context::ShellEnvironment shell_env = {}) const {
    tools::ToolContext tool_context;
    tool_context.dependencies.insert(EnvironmentHandle{provider});
    tool_context.dependencies.insert(ProcessShellHandle{provider->process_shell_provider(provider)});
    tool_context.dependencies.insert(context::ShellEnvironmentSnapshot{std::move(shell_env)});
    tool_context.dependencies.insert_arc(review);
    return tool_context;
  }
};

// A word found only in the command line of the process under test. Commands end with `: marker`, so
// the shell cannot replace itself with its last command and the marker stays visible.
inline std::string unique_marker() { return "qv-marker-" + base::uuid_v4_simple(); }

inline bool process_with_marker_running(const std::string& marker) {
  // "[q]" keeps the pattern from matching the shell that runs pgrep.
  const std::string command = "pgrep -f '[q]" + marker.substr(1) + "' > /dev/null";
  return std::system(command.c_str()) == 0;
}

// Whether the process is gone within one second.
inline bool process_gone_soon(const std::string& marker) {
  for (int i = 0; i < 20; ++i) {
    if (!process_with_marker_running(marker)) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

}  // namespace quorvantis::bundles::testing
