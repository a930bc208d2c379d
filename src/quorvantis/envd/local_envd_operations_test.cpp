#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/envd/local_envd.hpp"
#include "quorvantis/envd/protocol.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"

namespace quorvantis::envd {
namespace {

namespace env = environment;
using Scripted = env::testing::ScriptedEnvironmentProvider;
using async::block_on;

constexpr const char* kServed = "env_cli_default";

// A service over a scripted provider, and what the journal looked like before the row ran.
struct LocalEnvdOperationFixture {
  std::shared_ptr<Scripted> provider;
  LocalEnvd service;

  explicit LocalEnvdOperationFixture(Scripted::Script script = {})
      : provider(std::make_shared<Scripted>("scripted", std::move(script))), service(LocalEnvd::create(provider)) {}

  std::uint64_t version() const { return service.descriptor().state_version; }
  std::vector<types::OperationRecord> operations() { return block_on(service.snapshot()).value().operations; }
};

struct LocalEnvdOperationRow {
  std::string name;
  Scripted::Script script;
  std::function<void(LocalEnvdOperationFixture&)> check;
};

std::vector<LocalEnvdOperationRow> local_envd_operation_rows() {
  const auto wrong = EnvdError::not_found("unknown environment id: other");
  return {
      {"open with and without an id", {},
       [wrong](LocalEnvdOperationFixture& f) {
         EXPECT_EQ(block_on(f.service.open_environment({})).value(), f.service.descriptor());
         EXPECT_EQ(block_on(f.service.open_environment({.environment_id = "other"})).error(), wrong);
       }},
      {"stop and cleanup are refused after the check", {},
       [wrong](LocalEnvdOperationFixture& f) {
         EXPECT_EQ(block_on(f.service.stop_environment({.environment_id = kServed})).error(),
                   EnvdError::unsupported("local envd does not support explicit stop"));
         EXPECT_EQ(block_on(f.service.cleanup_idle({.environment_id = kServed, .older_than_seconds = 1})).error(),
                   EnvdError::unsupported("local envd does not support idle cleanup"));
         EXPECT_EQ(block_on(f.service.stop_environment({.environment_id = "other"})).error(), wrong);
         EXPECT_EQ(block_on(f.service.cleanup_idle({.environment_id = "other"})).error(), wrong);
       }},
      {"a write that is not UTF-8 reaches nothing", {},
       [](LocalEnvdOperationFixture& f) {
         auto got = block_on(f.service.file_write({.environment_id = kServed, .path = "a", .bytes = {0xff}}));
         EXPECT_EQ(got.error(), EnvdError::invalid_request("invalid utf-8 sequence of 1 bytes from index 0"));
         EXPECT_EQ(f.provider->calls("write_text"), 0);
         EXPECT_EQ(f.version(), 1u);
       }},
      {"an empty write is recorded", {},
       [](LocalEnvdOperationFixture& f) {
         auto got = block_on(f.service.file_write({.environment_id = kServed, .path = "e.txt", .bytes = {}}));
         EXPECT_EQ(got.value(), (request::FileWriteResult{.state_version = 2, .operation_id = "op_00000002"}));
         EXPECT_EQ(f.provider->files().read_text_now("e.txt"), "");
         EXPECT_EQ(f.operations().at(0).metadata, (base::JsonObject{{"path", "e.txt"}}));
       }},
      {"a text read ignores offset and length", {},
       [](LocalEnvdOperationFixture& f) {
         ASSERT_TRUE(f.provider->files().write_text_now("t.txt", "hello world"));
         auto text = block_on(f.service.file_read({.environment_id = kServed, .path = "t.txt", .offset = 5,
                                                   .length = 1, .mode = types::FileReadMode::text}));
         EXPECT_EQ(text.value().bytes, (request::Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}));
         auto bytes = block_on(f.service.file_read({.environment_id = kServed, .path = "t.txt", .offset = 5,
                                                    .length = 1, .mode = types::FileReadMode::bytes}));
         EXPECT_EQ(bytes.value().bytes, (request::Bytes{' '}));
       }},
      {"copy records both paths", {},
       [](LocalEnvdOperationFixture& f) {
         ASSERT_TRUE(f.provider->files().write_text_now("a", "x"));
         ASSERT_TRUE(block_on(f.service.file_copy({.environment_id = kServed, .src = "a", .dst = "b"})));
         const auto journal = block_on(f.service.snapshot()).value();
         EXPECT_EQ(journal.operations.at(0).kind, "file.copy");
         EXPECT_EQ(base::Json(journal.operations.at(0).metadata).dump(), R"({"dst":"b","src":"a"})");
         EXPECT_EQ(journal.effects.at(0).metadata, journal.operations.at(0).metadata);
       }},
      {"scratch records the path the provider chose", {.scratch_path = "/scratch/chosen.txt"},
       [](LocalEnvdOperationFixture& f) {
         auto got = block_on(
             f.service.file_write_scratch({.environment_id = kServed, .filename = "asked.txt", .bytes = {0xff}}));
         EXPECT_EQ(got.value().path, "/scratch/chosen.txt");
         EXPECT_EQ(f.operations().at(0).metadata, (base::JsonObject{{"path", "/scratch/chosen.txt"}}));
       }},
      {"a process start takes no number", {},
       [](LocalEnvdOperationFixture& f) {
         auto first = block_on(f.service.file_write({.environment_id = kServed, .path = "1", .bytes = {'a'}}));
         ASSERT_TRUE(block_on(f.service.process_start({.environment_id = kServed, .command = "sleep 1"})));
         auto second = block_on(f.service.file_write({.environment_id = kServed, .path = "2", .bytes = {'b'}}));
         EXPECT_EQ(second.value().state_version, first.value().state_version + 1);
       }},
      {"a failing command is still a recorded run", {},
       [](LocalEnvdOperationFixture&) {
         auto service = LocalEnvd::create(std::make_shared<env::VirtualEnvironmentProvider>(
             env::VirtualEnvironmentProvider::create().with_shell_output("exit 1", {.stderr = "no", .status = 1})));
         auto got = block_on(service.command_run({.environment_id = kServed, .command = "exit 1"}));
         EXPECT_EQ(got.value().status, 1);
         EXPECT_EQ(got.value().stderr, "no");
         EXPECT_EQ(got.value().operation_id, "op_00000002");
         EXPECT_EQ(block_on(service.snapshot()).value().operations.at(0).metadata,
                   (base::JsonObject{{"command", "exit 1"}}));
       }},
      {"process operations need a process interface", {.offers_processes = false},
       [](LocalEnvdOperationFixture& f) {
         EXPECT_EQ(block_on(f.service.process_kill({.environment_id = kServed, .process_id = "p"})).error(),
                   EnvdError::unsupported("environment does not support processes"));
         EXPECT_EQ(block_on(f.service.process_kill({.environment_id = "other", .process_id = "p"})).error(),
                   EnvdError::not_found("unknown environment id: other"));
       }},
      {"a refused delete records nothing",
       {.errors = {{"delete_path", env::EnvironmentError::access_denied("denied")}}},
       [](LocalEnvdOperationFixture& f) {
         EXPECT_EQ(block_on(f.service.file_delete({.environment_id = kServed, .path = "a"})).error(),
                   EnvdError::access_denied("denied"));
         EXPECT_TRUE(f.operations().empty());
         EXPECT_EQ(f.version(), 1u);
       }},
      {"initialize answers the service's identity and changes nothing", {},
       [](LocalEnvdOperationFixture& f) {
         auto got = block_on(f.service.initialize({.protocol = envd_protocol_identity(), .client_name = "anyone"}));
         const request::InitializeEnvdResult expected{
             .protocol = envd_protocol_identity(), .service_name = "LocalEnvd", .metadata = {}};
         EXPECT_EQ(got.value(), expected);
         EXPECT_EQ(block_on(f.service.initialize({})).error(),
                   EnvdError::invalid_request("missing envd protocol identity"));
         EXPECT_EQ(f.version(), 1u);
         EXPECT_EQ(f.provider->total_calls(), 0);
       }},
  };
}

TEST(LocalEnvdOperations, EdgeTable) {
  for (auto& row : local_envd_operation_rows()) {
    SCOPED_TRACE(row.name);
    LocalEnvdOperationFixture fixture(std::move(row.script));
    row.check(fixture);
  }
}

}  // namespace
}  // namespace quorvantis::envd
