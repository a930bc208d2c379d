// What supervising foreground commands costs: 16 concurrent process-backed `shell_exec` calls of
// `sleep 2` (a start task each, then a poll every 25 ms) against 16 concurrent `run_shell` calls of
// the same command on local providers, as a ratio of the process's CPU time in the same run. Each
// command has a provider of its own: one local provider runs at most 8 processes at once.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <vector>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/shell_exec.hpp"
#include "quorvantis/environment/local_provider.hpp"

namespace {

namespace bundles = quorvantis::bundles;
namespace environment = quorvantis::environment;
namespace asio = boost::asio;

constexpr int kConcurrentCommands = 16;
constexpr const char* kCommand = "sleep 2";

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::shared_ptr<environment::LocalEnvironmentProvider> open_local_provider() {
  static const auto root = std::filesystem::temp_directory_path() / "quorvantis-shell-exec-bench";
  std::filesystem::create_directories(root / "home");
  // Login shells read the user's profile: an empty home keeps the host's start-up files out.
  ::setenv("HOME", (root / "home").c_str(), 1);
  environment::EnvironmentPolicy open;
  open.file = {.allowed_paths = {}, .allow_read = true, .allow_write = true};
  open.shell = {.allowed_programs = {}, .allow_shell = true};
  return std::make_shared<environment::LocalEnvironmentProvider>(
      environment::LocalEnvironmentProvider::create(root).value().with_policy(open));
}

asio::awaitable<bool> supervised_command(quorvantis::tools::ToolContext tool_context) {
  bundles::ShellExecArgs args;
  args.command = kCommand;
  auto outcome = co_await bundles::shell_exec(std::move(tool_context), std::move(args));
  co_return outcome.has_value();
}

asio::awaitable<bool> plain_command(std::shared_ptr<environment::LocalEnvironmentProvider> provider) {
  environment::ShellCommand command{kCommand, 30, std::nullopt, {}};
  auto output = co_await provider->run_shell(std::move(command));
  co_return output.has_value();
}

// Runs the commands side by side; the CPU seconds the process spent meanwhile.
template <class Start>
double concurrent_cpu_seconds(Start start) {
  const double before = process_cpu_seconds();
  std::vector<quorvantis::async::JoinHandle<bool>> tasks;
  for (int i = 0; i < kConcurrentCommands; ++i) tasks.push_back(quorvantis::async::spawn(start(i)));
  for (auto& task : tasks) {
    const auto joined = quorvantis::async::block_on(task.join());
    if (!joined || !*joined) throw std::runtime_error("command failed");
  }
  return process_cpu_seconds() - before;
}

void BM_SupervisedToPlainCpuRatio(benchmark::State& state) {
  std::vector<std::shared_ptr<environment::LocalEnvironmentProvider>> providers;
  std::vector<quorvantis::tools::ToolContext> contexts(kConcurrentCommands);
  for (int i = 0; i < kConcurrentCommands; ++i) {
    providers.push_back(open_local_provider());
    contexts[i].dependencies.insert(bundles::EnvironmentHandle{providers.back()});
    contexts[i].dependencies.insert(bundles::ProcessShellHandle{providers.back()});
  }
  double supervised = 0;
  double plain = 0;
  for (auto _ : state) {
    supervised += concurrent_cpu_seconds([&](int i) { return supervised_command(contexts[i]); });
    plain += concurrent_cpu_seconds([&](int i) { return plain_command(providers[i]); });
  }
  state.counters["supervised_cpu_s"] = supervised / static_cast<double>(state.iterations());
  state.counters["plain_cpu_s"] = plain / static_cast<double>(state.iterations());
  state.counters["ratio"] = supervised / plain;
}
BENCHMARK(BM_SupervisedToPlainCpuRatio)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
