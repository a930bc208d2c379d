#include "quorvantis/envd/local_envd.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/poisonable_mutex_testing.hpp"
#include "quorvantis/envd/convert.hpp"
#include "quorvantis/envd/local_envd_testing.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"
#include "quorvantis/environment/virtual_provider.hpp"

namespace quorvantis::envd {
namespace {

namespace env = environment;
using Feature = types::EnvironmentCapability;

std::shared_ptr<env::VirtualEnvironmentProvider> local_envd_virtual(std::string id = "virtual") {
  return std::make_shared<env::VirtualEnvironmentProvider>(env::VirtualEnvironmentProvider::create(std::move(id)));
}

std::shared_ptr<env::testing::ScriptedEnvironmentProvider> local_envd_scripted(
    env::testing::ScriptedEnvironmentProvider::Script script) {
  return std::make_shared<env::testing::ScriptedEnvironmentProvider>("scripted", std::move(script));
}

TEST(LocalEnvd, NewServiceDescribesOneReadyEnvironment) {
  auto service = LocalEnvd::create(local_envd_virtual("vp"));
  const auto descriptor = service.descriptor();
  EXPECT_EQ(descriptor.environment_id, "env_cli_default");
  EXPECT_EQ(descriptor.kind, "local");
  EXPECT_EQ(descriptor.store, "ephemeral");
  EXPECT_EQ(descriptor.status, types::EnvironmentStatus::ready);
  EXPECT_EQ(descriptor.state_version, 1u);
  EXPECT_EQ(descriptor.policy_revision, 1u);
  EXPECT_EQ(descriptor.metadata, (base::JsonObject{{"provider_id", "vp"}}));
  EXPECT_EQ(descriptor.capabilities.features,
            (std::vector<Feature>{Feature::files, Feature::shell, Feature::snapshots, Feature::context_summary,
                                  Feature::lifecycle_inspect, Feature::lifecycle_prepare, Feature::processes}));

  auto without = LocalEnvd::create(local_envd_scripted({.offers_processes = false})).descriptor();
  EXPECT_EQ(without.capabilities.features.size(), 6u);
  EXPECT_EQ(std::ranges::count(without.capabilities.features, Feature::processes), 0);

  EXPECT_EQ(base::to_json(service.default_mount()),
            base::Json::parse(R"({"backend":{"kind":"provider","metadata":{"provider_id":"vp"}},"generation":1,)"
                              R"("mode":"read_write","mount_id":"workspace","root":"/","status":"ready"})"));

  auto snapshot = async::block_on(service.snapshot());
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->mounts, std::vector<types::MountDescriptor>{service.default_mount()});
  EXPECT_TRUE(snapshot->operations.empty());
  EXPECT_TRUE(snapshot->effects.empty());
  EXPECT_EQ(snapshot->descriptor, descriptor);
}

TEST(LocalEnvd, MutationsAreNumberedFromTwo) {
  auto service = LocalEnvd::create(local_envd_virtual());
  auto first = service.record_operation("file.write", LocalEnvd::operation_metadata("a"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::pair<std::string, std::uint64_t>{"op_00000002", 2}));
  EXPECT_EQ(service.record_operation("file.write", {})->first, "op_00000003");
  auto snapshot = async::block_on(service.snapshot()).value();
  ASSERT_EQ(snapshot.effects.size(), 2u);
  EXPECT_EQ(snapshot.effects[0], (types::EffectRecord{.effect_id = "fx_00000002",
                                                      .operation_id = "op_00000002",
                                                      .kind = "provider_effect",
                                                      .metadata = {{"path", "a"}}}));

  LocalEnvdTesting::set_state_version(service, 123456788);
  EXPECT_EQ(service.record_operation("file.write", {})->first, "op_123456789");
}

TEST(LocalEnvd, SnapshotCarriesTheJournalAndTheProviderState) {
  auto provider = std::make_shared<env::VirtualEnvironmentProvider>(
      env::VirtualEnvironmentProvider::create("vp").with_file("a.txt", "alpha").with_resource(
          {.id = "r1", .uri = "mem://r1", .metadata = {{"k", 1}}}));
  ASSERT_TRUE(provider->start_process_now({.command = "sleep 1"}));
  auto service = LocalEnvd::create(provider);
  const base::JsonObject metadata{{"path", "x"}};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(service.record_operation("file.delete", metadata));
  auto snapshot = async::block_on(service.snapshot()).value();
  EXPECT_EQ(snapshot.descriptor.state_version, 4u);
  ASSERT_EQ(snapshot.operations.size(), 3u);
  ASSERT_EQ(snapshot.effects.size(), 3u);
  for (std::uint64_t n = 2; n <= 4; ++n) {
    const auto& operation = snapshot.operations[n - 2];
    EXPECT_EQ(operation.state_version, n);
    EXPECT_EQ(operation.metadata, metadata);
    EXPECT_EQ(snapshot.effects[n - 2].operation_id, operation.operation_id);
    EXPECT_EQ(snapshot.effects[n - 2].metadata, metadata);
  }
  const auto state = provider->export_state_now().value();
  EXPECT_EQ(snapshot.resources, convert::resource_to_envd(state.resources));
  EXPECT_EQ(snapshot.processes, convert::process_to_envd(state.processes));
  EXPECT_EQ(snapshot.metadata, (base::JsonObject{{"provider_state", base::to_json(state)}}));
  EXPECT_EQ(snapshot.metadata.at("provider_state").at("provider_id"), "vp");
  EXPECT_EQ(snapshot.metadata.at("provider_state").at("files"), (base::Json{{"a.txt", "alpha"}}));
}

TEST(LocalEnvd, EnvironmentIdMustMatchExactly) {
  auto service = LocalEnvd::create(local_envd_virtual());
  for (const std::string requested : {"env_cli_default ", "ENV_CLI_DEFAULT"}) {
    auto got = async::block_on(service.prepare_environment({.environment_id = requested}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), EnvdError::not_found("unknown environment id: " + requested));
  }
  EXPECT_TRUE(async::block_on(service.prepare_environment({.environment_id = "env_cli_default"})));

  auto renamed = LocalEnvd::create(local_envd_virtual()).with_environment_id("x");
  EXPECT_EQ(renamed.descriptor().environment_id, "x");
  EXPECT_TRUE(async::block_on(renamed.prepare_environment({.environment_id = "x"})));
  EXPECT_EQ(async::block_on(renamed.prepare_environment({.environment_id = "env_cli_default"})).error(),
            EnvdError::not_found("unknown environment id: env_cli_default"));
}

TEST(LocalEnvd, ProviderErrorsKeepKindAndMessage) {
  using EnvKind = env::EnvironmentError::Kind;
  using Kind = EnvdError::Kind;
  const std::vector<std::pair<EnvKind, Kind>> kinds = {
      {EnvKind::access_denied, Kind::access_denied}, {EnvKind::not_found, Kind::not_found},
      {EnvKind::invalid_request, Kind::invalid_request}, {EnvKind::unsupported, Kind::unsupported},
      {EnvKind::provider_failed, Kind::provider_failed},
  };
  for (const auto& [env_kind, kind] : kinds) {
    auto service = LocalEnvd::create(local_envd_scripted({.errors = {{"export_state", {env_kind, "gone"}}}}));
    auto got = async::block_on(service.snapshot());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), EnvdError(kind, "gone"));
  }
}

TEST(LocalEnvd, PoisonedJournalFailsAsProviderFailure) {
  const auto poisoned = EnvdError::provider_failed(std::string(base::kPoisonedLockMessage));
  auto operations = LocalEnvd::create(local_envd_virtual());
  base::testing::poison(LocalEnvdTesting::operations(operations));
  EXPECT_EQ(operations.record_operation("file.write", {}).error(), poisoned);
  EXPECT_EQ(async::block_on(operations.snapshot()).error(), poisoned);

  auto effects = LocalEnvd::create(local_envd_virtual());
  base::testing::poison(LocalEnvdTesting::effects(effects));
  EXPECT_EQ(effects.record_operation("file.write", {}).error(), poisoned);
  // The number was taken and the operation appended before the effect list refused.
  EXPECT_EQ(effects.descriptor().state_version, 2u);
  auto guard = LocalEnvdTesting::operations(effects).lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->size(), 1u);
}

TEST(LocalEnvd, ConcurrentRecordingNumbersEveryOperationOnce) {
  auto service = LocalEnvd::create(local_envd_virtual());
  constexpr int kThreads = 8;
  constexpr int kCalls = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&service] {
      for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(service.record_operation("command.run", {}));
    });
  }
  for (auto& thread : threads) thread.join();
  auto snapshot = async::block_on(service.snapshot()).value();
  ASSERT_EQ(snapshot.operations.size(), std::size_t{kThreads * kCalls});
  ASSERT_EQ(snapshot.effects.size(), snapshot.operations.size());
  std::set<std::uint64_t> numbers;
  std::set<std::string> with_effect;
  for (const auto& effect : snapshot.effects) with_effect.insert(effect.operation_id);
  for (const auto& operation : snapshot.operations) {
    numbers.insert(operation.state_version);
    EXPECT_TRUE(with_effect.contains(operation.operation_id));
  }
  EXPECT_EQ(numbers.size(), std::size_t{kThreads * kCalls});
  EXPECT_EQ(*numbers.begin(), 2u);
  EXPECT_EQ(*numbers.rbegin(), std::uint64_t{kThreads * kCalls + 1});
  EXPECT_EQ(snapshot.descriptor.state_version, std::uint64_t{kThreads * kCalls + 1});
}

}  // namespace
}  // namespace quorvantis::envd
