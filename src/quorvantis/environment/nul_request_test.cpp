// A NUL byte in a request: every provider refuses it before acting, so nothing happens to the
// shorter path the system would read.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <variant>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/debug_quote.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/environment/composite_provider.hpp"
#include "quorvantis/environment/composite/mount_testing.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/path.hpp"
#include "quorvantis/environment/virtual_provider.hpp"

namespace quorvantis::environment {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using async::block_on;
using Error = EnvironmentError;

template <class T>
std::optional<Error> nul_request_failure(const EnvironmentResult<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// One operation with a request holding a NUL byte: `at` goes in front of the paths it names ("" for
// relative paths, else a prefix that makes them absolute).
struct NulRequestCase {
  std::string name;
  // The text the refusal names: `at` followed by this, or this alone when it is no path.
  std::string text;
  bool names_a_path = true;
  std::function<std::optional<Error>(ProcessShellProvider&, const std::string&)> run;
};

const std::vector<NulRequestCase>& nul_request_cases() {
  static const std::vector<NulRequestCase> cases = {
      {"read_text", "in.txt\0x"s, true,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.read_text(at + "in.txt\0x"s)));
       }},
      {"read_bytes", "in.txt\0x"s, true,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.read_bytes(at + "in.txt\0x"s, 0, std::nullopt)));
       }},
      {"write_text", "nul.txt\0evil"s, true,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.write_text(at + "nul.txt\0evil"s, "x")));
       }},
      {"create_dir", "sub/new\0x"s, true,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.create_dir(at + "sub/new\0x"s, true)));
       }},
      {"delete_path", "in.txt\0x"s, true,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.delete_path(at + "in.txt\0x"s, true)));
       }},
      {"move_path source", "in.txt\0x"s, true,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.move_path(at + "in.txt\0x"s, at + "moved.txt", false)));
       }},
      {"move_path destination", "moved.txt\0x"s, true,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.move_path("in.txt", at + "moved.txt\0x"s, false)));
       }},
      {"copy_path source", "in.txt\0x"s, true,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.copy_path(at + "in.txt\0x"s, at + "copy.txt", false)));
       }},
      {"copy_path destination", "copy.txt\0x"s, true,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.copy_path("in.txt", at + "copy.txt\0x"s, false)));
       }},
      {"stat", "in.txt\0x"s, true,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.stat(at + "in.txt\0x"s)));
       }},
      {"list", "sub\0x"s, true,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.list(at + "sub\0x"s)));
       }},
      {"list_with_options", "sub\0x"s, true,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.list_with_options(at + "sub\0x"s, {.max_entries = 5})));
       }},
      {"glob root", "sub\0x"s, true,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.glob(at + "sub\0x"s, "*", {})));
       }},
      {"glob pattern", "*.txt\0x"s, false,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.glob(at + "sub", "*.txt\0x"s, {})));
       }},
      {"grep root", "in.txt\0x"s, true,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.grep(at + "in.txt\0x"s, "a", {})));
       }},
      {"grep include", "*.txt\0x"s, false,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.grep(at + "sub", "a", {.include = "*.txt\0x"s})));
       }},
      {"run_shell cwd", "sub\0x"s, true,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.run_shell({.command = "true", .cwd = at + "sub\0x"s})));
       }},
      {"run_program cwd", "sub\0x"s, true,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.run_program({.program = "true", .cwd = at + "sub\0x"s})));
       }},
      {"start_process cwd", "sub\0x"s, true,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.start_process({.command = "true", .cwd = at + "sub\0x"s})));
       }},
      {"start_program cwd", "sub\0x"s, true,
       [](ProcessShellProvider& p, const std::string& at) {
         return nul_request_failure(block_on(p.start_program({.program = "true", .cwd = at + "sub\0x"s})));
       }},
  };
  return cases;
}

class NulRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = local_over(local_dir_.path());
    virtual_ = std::make_shared<VirtualEnvironmentProvider>(
        VirtualEnvironmentProvider::create("v").with_file("in.txt", "a\n").with_file("sub/keep.txt", "k"));
    composite_ = std::make_shared<CompositeEnvironmentProvider>(
        CompositeEnvironmentProvider::create({testing::mount("work", local_over(child_dir_.path()))}).value());
  }

  static std::shared_ptr<LocalEnvironmentProvider> local_over(const fs::path& dir) {
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "in.txt") << "a\n";
    std::ofstream(dir / "sub" / "keep.txt") << "k";
    return std::make_shared<LocalEnvironmentProvider>(LocalEnvironmentProvider::create(dir).value().with_policy(
        {.file = {.allowed_paths = {}, .allow_read = true, .allow_write = true},
         .shell = {.allowed_programs = {}, .allow_shell = true}}));
  }

  // Each provider with the prefixes that make its paths relative and absolute.
  struct Subject {
    std::string name;
    std::shared_ptr<ProcessShellProvider> provider;
    std::vector<std::string> prefixes;
  };
  std::vector<Subject> subjects() const {
    return {
        {"local", local_, {"", path::display_local_path(local_->root) + "/"}},
        {"virtual", virtual_, {"", "/"}},
        {"composite", composite_, {"", "/environment/work/"}},
    };
  }

  base::testing::ScratchDir local_dir_{"env-nul-local"};
  base::testing::ScratchDir child_dir_{"env-nul-child"};
  std::shared_ptr<LocalEnvironmentProvider> local_;
  std::shared_ptr<VirtualEnvironmentProvider> virtual_;
  std::shared_ptr<CompositeEnvironmentProvider> composite_;
};

TEST_F(NulRequests, EveryProviderRefusesThemBeforeActing) {
  for (const auto& subject : subjects()) {
    for (const auto& at : subject.prefixes) {
      for (const auto& c : nul_request_cases()) {
        SCOPED_TRACE(subject.name + " " + c.name + " at \"" + at + "\"");
        const std::string named = c.names_a_path ? at + c.text : c.text;
        EXPECT_EQ(c.run(*subject.provider, at),
                  Error::invalid_request(base::debug_quote(named) + " contains a NUL byte"));
      }
    }
    SCOPED_TRACE(subject.name);
    auto& p = *subject.provider;
    EXPECT_EQ(nul_request_failure(block_on(p.write_scratch_file("s.txt\0x"s, "x"))),
              Error::invalid_request(R"("s.txt\0x" contains a NUL byte)"));
    // Nothing happened to the shorter paths.
    EXPECT_EQ(block_on(p.read_text("in.txt")), "a\n");
    for (const char* absent : {"nul.txt", "moved.txt", "copy.txt", "sub/new"}) {
      const auto found = block_on(p.stat(absent));
      EXPECT_TRUE(!found && found.error().kind() == Error::Kind::not_found) << absent;
    }
    EXPECT_EQ(block_on(p.list_processes()), std::vector<ShellProcessSnapshot>());
  }
}

// A NUL byte in a command: the system would read each text only up to it and so run a shorter
// command, here one that leaves the file "ran" behind.
TEST_F(NulRequests, CommandsAreRefusedBeforeAnythingStarts) {
  struct Case {
    std::string name;
    std::variant<ShellCommand, ProgramCommand> command;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"shell command", ShellCommand{.command = "touch ran\0; false"s},
       R"(shell command "touch ran\0; false" contains a NUL byte)"},
      {"program", ProgramCommand{.program = "touch\0x"s, .args = {"ran"}}, R"(program "touch\0x" contains a NUL byte)"},
      {"first argument", ProgramCommand{.program = "touch", .args = {"ran\0x"s}},
       R"(program argument 1 "ran\0x" contains a NUL byte)"},
      {"second argument", ProgramCommand{.program = "touch", .args = {"ran", "more\0x"s}},
       R"(program argument 2 "more\0x" contains a NUL byte)"},
      {"shell variable name", ShellCommand{.command = "touch ran", .environment = {{"A\0B"s, "v"}}},
       R"(environment variable name "A\0B" contains a NUL byte)"},
      // The value is never written into the message.
      {"shell variable value", ShellCommand{.command = "touch ran", .environment = {{"TOKEN", "se\0cret"s}}},
       R"(value of environment variable "TOKEN" contains a NUL byte)"},
      {"program variable name", ProgramCommand{.program = "touch", .args = {"ran"}, .environment = {{"\0"s, "v"}}},
       R"(environment variable name "\0" contains a NUL byte)"},
      {"program variable value", ProgramCommand{.program = "touch", .args = {"ran"}, .environment = {{"B", "x\0"s}}},
       R"(value of environment variable "B" contains a NUL byte)"},
  };
  // The local provider, and a composite routing to one, each with the working directory it takes.
  const std::vector<std::pair<std::shared_ptr<ProcessShellProvider>, std::optional<std::string>>> subjects = {
      {local_, std::nullopt}, {composite_, "/environment/work"}};
  for (const auto& [provider, cwd] : subjects) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (cwd ? " through the composite" : ""));
      const auto refusal = Error::invalid_request(c.message);
      if (const auto* shell = std::get_if<ShellCommand>(&c.command)) {
        ShellCommand command = *shell;
        command.cwd = cwd;
        EXPECT_EQ(nul_request_failure(block_on(provider->run_shell(command))), refusal);
        EXPECT_EQ(nul_request_failure(block_on(provider->start_process(command))), refusal);
      } else {
        ProgramCommand command = std::get<ProgramCommand>(c.command);
        command.cwd = cwd;
        EXPECT_EQ(nul_request_failure(block_on(provider->run_program(command))), refusal);
        EXPECT_EQ(nul_request_failure(block_on(provider->start_program(command))), refusal);
      }
    }
    EXPECT_EQ(block_on(provider->list_processes()), std::vector<ShellProcessSnapshot>());
  }
  EXPECT_FALSE(fs::exists(local_dir_.path() / "ran"));
  EXPECT_FALSE(fs::exists(child_dir_.path() / "ran"));
  // The same commands without the NUL byte do run.
  EXPECT_EQ(block_on(local_->run_program({.program = "touch", .args = {"ran"}})).value().status, 0);
  EXPECT_TRUE(fs::exists(local_dir_.path() / "ran"));
}

TEST(NulRequestRules, ScratchNamesAndPatterns) {
  EXPECT_EQ(path::normalize_scratch_namespace("ns\0"s).error(),
            Error::invalid_request(R"("ns\0" contains a NUL byte)"));
  EXPECT_EQ(VirtualEnvironmentProvider::create().with_scratch_namespace("ns\0"s).error(),
            Error::invalid_request(R"("ns\0" contains a NUL byte)"));
  EXPECT_EQ(path::matches_path_pattern("a.rs", "*.rs\0"s).error(),
            Error::invalid_request(R"("*.rs\0" contains a NUL byte)"));
}

}  // namespace
}  // namespace quorvantis::environment
