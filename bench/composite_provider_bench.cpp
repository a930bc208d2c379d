// The composite's routing overhead, timed in the same run:
// - read_text through /environment/<id>/x against the virtual child's read_text directly
//   (`read_ratio`);
// - a provider-visible absolute path routed over 8 mounts against one mount (`route_ratio`): each
//   mount's review context is asked once per route.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/environment/composite_provider.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"
#include "quorvantis/environment/virtual_provider.hpp"

namespace {

using namespace quorvantis::environment;
using quorvantis::async::block_on;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

EnvironmentMount mount(std::string id, std::shared_ptr<EnvironmentProvider> provider, bool is_default) {
  auto m = EnvironmentMount::create(std::move(id), std::move(provider)).value();
  m.is_default = is_default;
  return m;
}

void BM_CompositeRead(benchmark::State& state) {
  auto child = std::make_shared<VirtualEnvironmentProvider>(
      VirtualEnvironmentProvider::create().with_file("x", std::string(4096, 'a')));
  auto composite = CompositeEnvironmentProvider::create({mount("data", child, true)}).value();
  constexpr int kReads = 2000;
  double through = 0;
  double direct = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kReads; ++i) benchmark::DoNotOptimize(block_on(composite.read_text("/environment/data/x")));
    through += seconds_since(t0);
    t0 = Clock::now();
    for (int i = 0; i < kReads; ++i) benchmark::DoNotOptimize(block_on(child->read_text("x")));
    direct += seconds_since(t0);
  }
  state.counters["read_ratio"] = through / direct;
}
BENCHMARK(BM_CompositeRead)->Unit(benchmark::kMillisecond);

void BM_ProviderVisibleRoute(benchmark::State& state) {
  auto make = [](int count) {
    std::vector<EnvironmentMount> mounts;
    for (int i = 0; i < count; ++i) {
      testing::ScriptedEnvironmentProvider::Script script;
      script.review.allowed_paths = {"/srv/m" + std::to_string(i)};
      script.review.default_cwd = "/srv/m" + std::to_string(i);
      mounts.push_back(mount("m" + std::to_string(i),
                             std::make_shared<testing::ScriptedEnvironmentProvider>("m" + std::to_string(i), script),
                             i == 0));
    }
    return CompositeEnvironmentProvider::create(std::move(mounts)).value();
  };
  const auto eight = make(8);
  const auto one = make(1);
  constexpr int kRoutes = 20000;
  double over_eight = 0;
  double over_one = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRoutes; ++i) benchmark::DoNotOptimize(eight.route_path("/srv/m0/src/main.rs"));
    over_eight += seconds_since(t0);
    t0 = Clock::now();
    for (int i = 0; i < kRoutes; ++i) benchmark::DoNotOptimize(one.route_path("/srv/m0/src/main.rs"));
    over_one += seconds_since(t0);
  }
  state.counters["route_ratio"] = over_eight / over_one;
}
BENCHMARK(BM_ProviderVisibleRoute)->Unit(benchmark::kMillisecond);

}  // namespace
