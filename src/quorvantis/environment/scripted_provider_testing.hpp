#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// A provider for tests of code that drives providers (the composite, tools): files live in an
// in-memory provider, everything else is scripted (review context, lifecycle state and
// capabilities, the scratch path answered, errors per operation, background processes offered or
// withheld, operations held until released), and every call is counted per operation, logged in
// order with its arguments, and its last command kept. Its source compiles once, into the test-only
// library quorvantis_environment_testing that tests, probes and benchmarks link.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/async/event.hpp"
#include "quorvantis/environment/provider_overrides.hpp"
#include "quorvantis/environment/virtual_provider.hpp"

namespace quorvantis::environment::testing {

class ScriptedEnvironmentProvider : public ProcessShellProvider {
 public:
  struct Script {
    ShellReviewEnvironmentContext review{};
    EnvironmentLifecycleState state = EnvironmentLifecycleState::ready;
    // Whether stop and cleanup_idle work (else they answer Unsupported).
    bool supports_stop = false;
    bool supports_cleanup_idle = false;
    // What write_scratch_file answers; none: the in-memory provider's scratch path.
    std::optional<std::string> scratch_path{};
    // What render_environment_context answers; none: the in-memory provider's block.
    std::optional<std::optional<std::string>> context{};
    bool offers_processes = true;
    // Ids that start_process and start_program answer, in turn; then the in-memory numbering.
    std::vector<std::string> started_ids{};
    // Operations that answer this error instead (by operation name, e.g. "stop").
    std::map<std::string, EnvironmentError> errors{};
  };

  // One call as it arrived: the operation's name and its arguments as text (booleans and numbers
  // written out, a command by its text).
  struct Call {
    std::string operation;
    std::vector<std::string> arguments;
    bool operator==(const Call&) const = default;
  };

  ScriptedEnvironmentProvider(std::string id, Script script);

  VirtualEnvironmentProvider& files() { return files_; }
  // Calls per operation name.
  int calls(const std::string& operation) const;
  int total_calls() const;
  std::vector<Call> call_log() const;
  // Calls of the operation from now on are logged, then wait until `release` (cancellable).
  void hold(const std::string& operation);
  void release(const std::string& operation);
  std::optional<ShellCommand> last_shell() const;
  std::optional<ProgramCommand> last_program() const;
  std::optional<std::string> last_process_id() const;

  std::string id() const override { return id_; }
  QUORVANTIS_PROCESS_SHELL_PROVIDER_OVERRIDES;

  Script script;

 private:
  // Counts and logs the call, waits while the operation is held; the scripted error, if any.
  boost::asio::awaitable<std::optional<EnvironmentError>> enter(std::string operation,
                                                                std::vector<std::string> arguments);
  std::optional<EnvironmentError> record(std::string operation, std::vector<std::string> arguments,
                                         std::optional<async::Event>* gate) const;
  EnvironmentLifecycleSnapshot snapshot() const;
  EnvironmentResult<ShellProcessSnapshot> started(EnvironmentResult<ShellProcessSnapshot> result);

  std::string id_;
  VirtualEnvironmentProvider files_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, int> calls_;
  mutable std::vector<Call> log_;
  std::map<std::string, async::Event> held_;
  std::optional<ShellCommand> last_shell_;
  std::optional<ProgramCommand> last_program_;
  std::optional<std::string> last_process_id_;
  // Composite-facing id → in-memory id, for scripted start ids.
  std::map<std::string, std::string> aliases_;
};

}  // namespace quorvantis::environment::testing
