// The whole envd road: EnvdEnvironmentProvider → (LocalEnvd in process | EnvdRpcClient → the test
// server over its pipes or over HTTP on 127.0.0.1) → LocalEnvd → the virtual provider. Each way
// must answer as the virtual provider does on its own.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fstream>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/envd/client.hpp"
#include "quorvantis/envd/environment_provider.hpp"
#include "quorvantis/envd/local_envd.hpp"
#include "quorvantis/envd/road_testing.hpp"
#include "quorvantis/envd/stdio_channel.hpp"

namespace quorvantis::envd {
namespace {

namespace env = environment;
using async::block_on;

std::shared_ptr<EnvdEnvironmentProvider> envd_road_provider(std::shared_ptr<EnvdService> service) {
  return std::make_shared<EnvdEnvironmentProvider>(
      EnvdEnvironmentProvider::create(std::move(service), std::string(LocalEnvd::kDefaultEnvironmentId)));
}

std::shared_ptr<EnvdService> envd_road_in_process() {
  return std::make_shared<LocalEnvd>(LocalEnvd::create(
      std::make_shared<env::VirtualEnvironmentProvider>(testing::envd_road_virtual_provider())));
}

std::shared_ptr<EnvdService> envd_road_stdio(pid_t* pid = nullptr) {
  auto channel = StdioChannel::spawn(QUORVANTIS_ENVD_TEST_SERVER, {"stdio", "virtual"}, stdio_default_executor());
  if (!channel) throw std::runtime_error(channel.error().message());
  if (pid != nullptr) *pid = (*channel)->pid();
  return std::make_shared<EnvdRpcClient>(std::move(*channel));
}

// An answer as JSON: the value, or the error's kind and message.
template <class T>
base::Json envd_road_answer(env::EnvironmentResult<T> result) {
  if (!result) return {{"kind", static_cast<int>(result.error().kind())}, {"message", result.error().message()}};
  if constexpr (std::is_same_v<T, void>) {
    return "done";
  } else if constexpr (std::is_same_v<T, std::string>) {
    base::Json bytes = base::Json::array();
    for (const unsigned char byte : *result) bytes.push_back(byte);
    return bytes;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return result->has_value() ? base::Json(**result) : base::Json();
  } else {
    return base::to_json(*result);
  }
}

struct EnvdRoadStep {
  std::string name;
  std::function<base::Json(env::ProcessShellProvider&)> run;
};

// Representative rows of the virtual provider's own tables, in an order that builds on itself.
std::vector<EnvdRoadStep> envd_road_steps() {
  using P = env::ProcessShellProvider;
  return {
      {"read_text", [](P& p) { return envd_road_answer(block_on(p.read_text("a.txt"))); }},
      {"read_text ./", [](P& p) { return envd_road_answer(block_on(p.read_text("./a.txt"))); }},
      {"read_text missing", [](P& p) { return envd_road_answer(block_on(p.read_text("docs"))); }},
      {"read_text escaping", [](P& p) { return envd_road_answer(block_on(p.read_text("../x"))); }},
      {"read_bytes slice", [](P& p) { return envd_road_answer(block_on(p.read_bytes("a.txt", 2, 2))); }},
      {"read_bytes past the end", [](P& p) { return envd_road_answer(block_on(p.read_bytes("a.txt", 9, {}))); }},
      {"write_text", [](P& p) { return envd_road_answer(block_on(p.write_text("n.txt", "new ünïcode"))); }},
      {"read back", [](P& p) { return envd_road_answer(block_on(p.read_text("n.txt"))); }},
      {"write_scratch_file bytes",
       [](P& p) { return envd_road_answer(block_on(p.write_scratch_file("bin.dat", "\xC3\x28"))); }},
      {"read_text of bytes",
       [](P& p) { return envd_road_answer(block_on(p.read_text(".quorvantis/scratch/bin.dat"))); }},
      {"create_dir", [](P& p) { return envd_road_answer(block_on(p.create_dir("d/e", true))); }},
      {"stat dir", [](P& p) { return envd_road_answer(block_on(p.stat("d/e"))); }},
      {"stat file", [](P& p) { return envd_road_answer(block_on(p.stat("a.txt"))); }},
      {"copy_path", [](P& p) { return envd_road_answer(block_on(p.copy_path("a.txt", "c.txt", false))); }},
      {"copy_path onto a file",
       [](P& p) { return envd_road_answer(block_on(p.copy_path("a.txt", "c.txt", false))); }},
      {"move_path", [](P& p) { return envd_road_answer(block_on(p.move_path("c.txt", "m.txt", true))); }},
      {"delete_path", [](P& p) { return envd_road_answer(block_on(p.delete_path("m.txt", false))); }},
      {"delete_path missing", [](P& p) { return envd_road_answer(block_on(p.delete_path("m.txt", false))); }},
      {"list", [](P& p) { return envd_road_answer(block_on(p.list(""))); }},
      {"list_with_options",
       [](P& p) {
         return envd_road_answer(block_on(p.list_with_options("", {.ignore_patterns = {"src"}, .max_entries = 2})));
       }},
      {"glob", [](P& p) { return envd_road_answer(block_on(p.glob("", "**/*.rs", {}))); }},
      {"glob below", [](P& p) { return envd_road_answer(block_on(p.glob("src", "*.rs", {.max_results = 1}))); }},
      {"glob bad pattern", [](P& p) { return envd_road_answer(block_on(p.glob("", "[", {}))); }},
      {"grep", [](P& p) { return envd_road_answer(block_on(p.grep("src", "fn", {.context_lines = 1}))); }},
      {"grep include", [](P& p) { return envd_road_answer(block_on(p.grep("", "fn", {.include = "*.md"}))); }},
      {"run_shell canned",
       [](P& p) { return envd_road_answer(block_on(p.run_shell({.command = "ls -la", .timeout_seconds = 1}))); }},
      {"run_shell unknown", [](P& p) { return envd_road_answer(block_on(p.run_shell({.command = "ls  -la"}))); }},
      {"start_process",
       [](P& p) {
         return envd_road_answer(block_on(p.start_process({.command = "sleep 1", .timeout_seconds = 5, .cwd = "src"})));
       }},
      {"wait_process", [](P& p) { return envd_road_answer(block_on(p.wait_process("process_1", 1000))); }},
      {"input_process", [](P& p) { return envd_road_answer(block_on(p.input_process("process_1", "yes", true))); }},
      {"signal_process", [](P& p) { return envd_road_answer(block_on(p.signal_process("process_1", -3))); }},
      {"kill_process", [](P& p) { return envd_road_answer(block_on(p.kill_process("process_1"))); }},
      {"list_processes", [](P& p) { return envd_road_answer(block_on(p.list_processes())); }},
      {"wait_process missing", [](P& p) { return envd_road_answer(block_on(p.wait_process("process_99", 1))); }},
      {"render_environment_context", [](P& p) { return envd_road_answer(block_on(p.render_environment_context())); }},
  };
}

void expect_same_road(const std::shared_ptr<EnvdService>& service) {
  auto through = envd_road_provider(service);
  auto direct = std::make_shared<env::VirtualEnvironmentProvider>(testing::envd_road_virtual_provider());
  for (const auto& step : envd_road_steps()) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.run(*through), step.run(*direct));
  }
  auto exported = block_on(through->export_state());
  ASSERT_TRUE(exported) << exported.error().display();
  const auto expected = direct->export_state_now().value();
  EXPECT_EQ(expected.files.at("n.txt"), "new ünïcode");
  for (const char* key : {"envd_environment_id", "envd_kind", "envd_store", "envd_state_version",
                          "envd_operation_ids", "envd_effect_ids"}) {
    EXPECT_EQ(exported->metadata.erase(key), 1u) << key;
  }
  EXPECT_EQ(*exported, expected);
}

TEST(EnvdRoad, InProcess) { expect_same_road(envd_road_in_process()); }

TEST(EnvdRoad, OverStdio) { expect_same_road(envd_road_stdio()); }

TEST(EnvdRoad, OverHttp) {
  testing::EnvdRoadHttpServer server(QUORVANTIS_ENVD_TEST_SERVER);
  expect_same_road(*EnvdRpcClient::http_with_optional_token(server.endpoint(), std::nullopt));
}

TEST(EnvdRoad, ExportCarriesTheDaemonFacts) {
  auto provider = envd_road_provider(envd_road_stdio());
  ASSERT_TRUE(block_on(provider->write_text("n.txt", "x")));
  ASSERT_TRUE(block_on(provider->create_dir("d", false)));
  auto exported = block_on(provider->export_state()).value();
  EXPECT_EQ(exported.provider_id, "road");
  EXPECT_EQ(exported.metadata.at("envd_environment_id"), "env_cli_default");
  EXPECT_EQ(exported.metadata.at("envd_kind"), "local");
  EXPECT_EQ(exported.metadata.at("envd_store"), "ephemeral");
  EXPECT_EQ(exported.metadata.at("envd_state_version"), 3);
  EXPECT_EQ(exported.metadata.at("envd_operation_ids"), (base::Json{"op_00000002", "op_00000003"}));
  EXPECT_EQ(exported.metadata.at("envd_effect_ids"), (base::Json{"fx_00000002", "fx_00000003"}));
  auto lifecycle = block_on(provider->inspect_lifecycle()).value();
  EXPECT_EQ(lifecycle.state, env::EnvironmentLifecycleState::ready);
  EXPECT_EQ(lifecycle.capabilities, (env::EnvironmentLifecycleCapabilities{.inspect = true, .prepare = true}));
  EXPECT_EQ(block_on(provider->stop()).error(),
            env::EnvironmentError::unsupported("local envd does not support explicit stop"));
}

TEST(EnvdRoad, ServesALocalDirectory) {
  base::testing::ScratchDir root("envd-road");
  auto channel =
      StdioChannel::spawn(QUORVANTIS_ENVD_TEST_SERVER, {"stdio", "local", root.path().string()},
                          stdio_default_executor());
  ASSERT_TRUE(channel) << channel.error().message();
  StdioChannel& server = **channel;
  auto provider = envd_road_provider(std::make_shared<EnvdRpcClient>(std::move(*channel)));
  ASSERT_TRUE(block_on(provider->write_text("notes/today.txt", "written through envd")));
  std::ifstream written(root.path() / "notes" / "today.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "written through envd");
  EXPECT_EQ(block_on(provider->read_text("notes/today.txt")).value(), "written through envd");
  EXPECT_EQ(block_on(provider->read_text("notes/missing.txt")).error().kind(), env::EnvironmentError::Kind::not_found);

  // The server's scratch directory goes with it when it ends cleanly, before the channel is dropped
  // (which kills a server still running).
  const std::filesystem::path scratch =
      std::filesystem::path(block_on(provider->write_scratch_file("probe.txt", "x")).value()).parent_path();
  ASSERT_TRUE(std::filesystem::is_directory(scratch)) << scratch;
  EXPECT_EQ(scratch.filename().string().rfind("quorvantis-scratch-", 0), 0u) << scratch;
  ASSERT_TRUE(block_on(server.request(R"({"id":99,"jsonrpc":"2.0","method":"server.exit","params":{}})")));
  for (int i = 0; i < 3000 && std::filesystem::exists(scratch); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(scratch)) << scratch;
  provider.reset();
}

TEST(EnvdRoad, UnknownMethodIsAJsonRpcError) {
  auto channel = StdioChannel::spawn(QUORVANTIS_ENVD_TEST_SERVER, {"stdio"}, stdio_default_executor()).value();
  auto reply = block_on(channel->request(R"({"id":1,"jsonrpc":"2.0","method":"file.shred","params":{}})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("error").at("code"), -32601);
  auto rejected = block_on(channel->request(R"({"id":2,"jsonrpc":"2.0","method":"file.read","params":{}})"));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->at("error").at("code"), -32602);
  EXPECT_EQ(rejected->at("error").at("message"), "missing field `environment_id`");
}

TEST(EnvdRoad, KilledStdioServerFailsLaterCalls) {
  pid_t pid = 0;
  auto provider = envd_road_provider(envd_road_stdio(&pid));
  ASSERT_TRUE(block_on(provider->read_text("a.txt")));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (int i = 0; i < 2; ++i) {
    auto got = block_on(provider->read_text("a.txt"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), env::EnvironmentError::Kind::provider_failed);
  }
}

}  // namespace
}  // namespace quorvantis::envd
