#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/envd/client.hpp"
#include "quorvantis/envd/loopback_peer_testing.hpp"
#include "quorvantis/envd/protocol.hpp"
#include "quorvantis/envd/python_oracle_testing.hpp"

namespace quorvantis::envd {
namespace {

using testing::LoopbackPeer;

// One operation of the table: what it must send and what it must make of the canned result.
struct OperationRow {
  std::string method;
  std::string params;
  std::string result;
  // Runs the operation; empty when it returned the expected record, else what went wrong.
  std::function<std::string(EnvdService&)> run;
};

template <class R, class P>
OperationRow operation_row(EnvdCall<R> (EnvdService::*operation)(P), std::string method, P params,
                           std::string params_text, std::string result, R expected) {
  return {std::move(method), std::move(params_text), std::move(result),
          [operation, params, expected](EnvdService& service) -> std::string {
            auto got = async::block_on((service.*operation)(params));
            if (!got) return "failed: " + got.error().message();
            return *got == expected ? std::string() : "decoded: " + base::to_json(*got).dump();
          }};
}

std::shared_ptr<EnvdService> http_service(const LoopbackPeer& peer) {
  return *EnvdRpcClient::http_with_optional_token(peer.endpoint(), std::nullopt);
}

std::string reply_with(std::uint64_t id, const std::string& result) {
  return LoopbackPeer::ok(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + result + "}");
}

constexpr const char* kDescriptorJson =
    R"({"environment_id":"e1","kind":"local","store":"memory","status":"ready","state_version":4,)"
    R"("policy_revision":1,"capabilities":{"features":["files","shell"]},"metadata":{"z":1,"a":2}})";
constexpr const char* kProcessJson =
    R"({"process_id":"p1","command":"sleep 1","status":"completed","stdout":"o","stderr":"","return_code":0})";

types::EnvironmentDescriptor sample_descriptor() {
  return {.environment_id = "e1",
          .kind = "local",
          .store = "memory",
          .status = types::EnvironmentStatus::ready,
          .state_version = 4,
          .policy_revision = 1,
          .capabilities = {{types::EnvironmentCapability::files, types::EnvironmentCapability::shell}},
          .metadata = {{"z", 1}, {"a", 2}}};
}

types::ProcessSnapshot sample_process() {
  return {.process_id = "p1",
          .command = "sleep 1",
          .status = types::ProcessStatus::completed,
          .stdout = "o",
          .stderr = "",
          .return_code = 0};
}

std::string snapshot_json() {
  return std::string(R"({"descriptor":)") + kDescriptorJson +
         R"(,"mounts":[{"mount_id":"m","root":"/w","mode":"read_write","backend":{"kind":"host"},"generation":2,)"
         R"("status":"ready"}],"processes":[)" +
         kProcessJson + "]}";
}

types::EnvironmentStateSnapshot sample_snapshot() {
  return {.descriptor = sample_descriptor(),
          .mounts = {{.mount_id = "m",
                      .root = "/w",
                      .mode = types::MountMode::read_write,
                      .backend = {.kind = "host"},
                      .generation = 2,
                      .status = types::MountStatus::ready}},
          .processes = {sample_process()}};
}

std::vector<OperationRow> operation_table() {
  using S = EnvdService;
  namespace rq = request;
  const rq::EnvironmentRequest e1{.environment_id = "e1"};
  const rq::MutationResult mutated{.state_version = 6, .operation_id = "op_00000006"};
  const std::string mutated_json = R"({"state_version":6,"operation_id":"op_00000006"})";
  const std::string process_json = kProcessJson;
  return {
      operation_row(&S::initialize, "initialize",
                    rq::InitializeEnvdRequest{.client_name = "tests", .metadata = {{"b", 1}, {"a", {{"y", 1}, {"x", 2}}}}},
                    R"({"client_name":"tests","metadata":{"a":{"x":2,"y":1},"b":1},"protocol":{"features":)"
                    R"(["environment.lifecycle","files","commands","processes"],"major":2,"name":"quorvantis.envd",)"
                    R"("revision":"2026-07-23"}})",
                    R"({"protocol":{"name":"quorvantis.envd","major":2,"revision":"r","features":["x"]},"service_name":"svc"})",
                    rq::InitializeEnvdResult{.protocol = core::ProtocolIdentity("quorvantis.envd", 2, "r").with_features({"x"}),
                                             .service_name = "svc"}),
      operation_row(&S::open_environment, "environment.open", rq::OpenEnvironmentRequest{.environment_id = "e1"},
                    R"({"environment_id":"e1"})", kDescriptorJson, sample_descriptor()),
      operation_row(&S::environment_state, "environment.state", e1, R"({"environment_id":"e1"})", snapshot_json(),
                    sample_snapshot()),
      operation_row(&S::prepare_environment, "environment.prepare", e1, R"({"environment_id":"e1"})", kDescriptorJson,
                    sample_descriptor()),
      operation_row(&S::stop_environment, "environment.stop", e1, R"({"environment_id":"e1"})", kDescriptorJson,
                    sample_descriptor()),
      operation_row(&S::cleanup_idle, "environment.cleanup_idle",
                    rq::CleanupIdleRequest{.environment_id = "e1", .older_than_seconds = 60},
                    R"({"environment_id":"e1","older_than_seconds":60})", kDescriptorJson, sample_descriptor()),
      operation_row(&S::file_read, "file.read",
                    rq::FileReadRequest{.environment_id = "e1", .path = "/a", .offset = 2, .length = 3,
                                        .mode = types::FileReadMode::bytes},
                    R"({"environment_id":"e1","length":3,"mode":"bytes","offset":2,"path":"/a"})",
                    R"({"bytes":[104,105]})", rq::FileReadResult{.bytes = {104, 105}}),
      operation_row(&S::file_write, "file.write",
                    rq::FileWriteRequest{.environment_id = "e1", .path = "/a", .bytes = {0, 255}},
                    R"({"bytes":[0,255],"environment_id":"e1","path":"/a"})",
                    R"({"state_version":5,"operation_id":"op_00000005"})",
                    rq::FileWriteResult{.state_version = 5, .operation_id = "op_00000005"}),
      operation_row(&S::file_create_dir, "file.create_dir",
                    rq::FileCreateDirRequest{.environment_id = "e1", .path = "/d", .parents = true},
                    R"({"environment_id":"e1","parents":true,"path":"/d"})", mutated_json, mutated),
      operation_row(&S::file_delete, "file.delete", rq::FileDeleteRequest{.environment_id = "e1", .path = "/d"},
                    R"({"environment_id":"e1","path":"/d","recursive":false})", mutated_json, mutated),
      operation_row(&S::file_move, "file.move",
                    rq::FileMoveRequest{.environment_id = "e1", .src = "/a", .dst = "/b", .overwrite = true},
                    R"({"dst":"/b","environment_id":"e1","overwrite":true,"src":"/a"})", mutated_json, mutated),
      operation_row(&S::file_copy, "file.copy", rq::FileCopyRequest{.environment_id = "e1", .src = "/a", .dst = "/b"},
                    R"({"dst":"/b","environment_id":"e1","overwrite":false,"src":"/a"})", mutated_json, mutated),
      operation_row(&S::file_write_scratch, "file.write_scratch",
                    rq::FileWriteScratchRequest{.environment_id = "e1", .filename = "n.txt", .bytes = {104}},
                    R"({"bytes":[104],"environment_id":"e1","filename":"n.txt"})",
                    R"({"path":"/tmp/n.txt","state_version":7,"operation_id":"op_00000007"})",
                    rq::FileWriteScratchResult{.path = "/tmp/n.txt", .state_version = 7, .operation_id = "op_00000007"}),
      operation_row(&S::file_stat, "file.stat", rq::FileStatRequest{.environment_id = "e1", .path = "/a"},
                    R"({"environment_id":"e1","path":"/a"})",
                    R"({"size":2,"is_file":true,"is_dir":false,"modified_unix_seconds":1700000000})",
                    rq::FileStat{.size = 2, .is_file = true, .modified_unix_seconds = 1700000000}),
      operation_row(&S::file_list, "file.list",
                    rq::FileListRequest{.environment_id = "e1", .path = "/",
                                        .options = {.ignore_patterns = {"*.o"}, .max_entries = 10}},
                    R"({"environment_id":"e1","options":{"ignore_patterns":["*.o"],"max_entries":10},"path":"/"})",
                    R"({"entries":["a","b/"],"truncated":false,"total_entries":2})",
                    rq::FileListResult{.entries = {"a", "b/"}, .total_entries = 2}),
      operation_row(&S::file_glob, "file.glob",
                    rq::FileGlobRequest{.environment_id = "e1", .path = "/", .pattern = "*.txt",
                                        .options = {.include_hidden = true, .max_results = 5}},
                    R"({"environment_id":"e1","options":{"include_hidden":true,"include_ignored":false,)"
                    R"("max_results":5},"path":"/","pattern":"*.txt"})",
                    R"([{"path":"b.txt"},{"path":"a.txt"}])",
                    std::vector<rq::FileGlobMatch>{{.path = "b.txt"}, {.path = "a.txt"}}),
      operation_row(&S::file_grep, "file.grep",
                    rq::FileGrepRequest{.environment_id = "e1", .path = "/", .pattern = "x",
                                        .options = {.include = "*.c", .context_lines = 1, .max_results = 2,
                                                    .max_matches_per_file = 3, .max_files = 4,
                                                    .include_ignored = true}},
                    R"({"environment_id":"e1","options":{"context_lines":1,"include":"*.c","include_hidden":false,)"
                    R"("include_ignored":true,"max_files":4,"max_matches_per_file":3,"max_results":2},"path":"/",)"
                    R"("pattern":"x"})",
                    R"([{"path":"z.c","line_number":3,"matching_line":"x","context":"w\nx","context_start_line":2},)"
                    R"({"path":"a.c","line_number":1,"matching_line":"x","context":"x","context_start_line":1}])",
                    std::vector<rq::FileGrepMatch>{
                        {.path = "z.c", .line_number = 3, .matching_line = "x", .context = "w\nx", .context_start_line = 2},
                        {.path = "a.c", .line_number = 1, .matching_line = "x", .context = "x", .context_start_line = 1}}),
      operation_row(&S::command_run, "command.run",
                    rq::CommandRunRequest{.environment_id = "e1", .command = "ls", .timeout_seconds = 5, .cwd = "/w",
                                          .environment = {{"Z", "1"}, {"A", "2"}}},
                    R"({"command":"ls","cwd":"/w","environment":{"A":"2","Z":"1"},"environment_id":"e1",)"
                    R"("timeout_seconds":5})",
                    R"({"status":0,"stdout":"a\n","stderr":"","metadata":{"k":"v"},"state_version":8,"operation_id":"op_8"})",
                    rq::CommandRunResult{.status = 0, .stdout = "a\n", .stderr = "", .metadata = {{"k", "v"}},
                                         .state_version = 8, .operation_id = "op_8"}),
      operation_row(&S::process_start, "process.start",
                    rq::ProcessStartRequest{.environment_id = "e1", .command = "sleep 1"},
                    R"({"command":"sleep 1","environment_id":"e1"})", process_json, sample_process()),
      operation_row(&S::process_wait, "process.wait",
                    rq::ProcessWaitRequest{.environment_id = "e1", .process_id = "p1", .timeout_seconds = 30},
                    R"({"environment_id":"e1","process_id":"p1","timeout_seconds":30})", process_json, sample_process()),
      operation_row(&S::process_list, "process.list", e1, R"({"environment_id":"e1"})",
                    R"({"processes":[)" + process_json + "]}", rq::ProcessListResult{.processes = {sample_process()}}),
      operation_row(&S::process_input, "process.input",
                    rq::ProcessInputRequest{.environment_id = "e1", .process_id = "p1", .text = "y\n",
                                            .close_stdin = true},
                    R"({"close_stdin":true,"environment_id":"e1","process_id":"p1","text":"y\n"})", process_json,
                    sample_process()),
      operation_row(&S::process_signal, "process.signal",
                    rq::ProcessSignalRequest{.environment_id = "e1", .process_id = "p1", .signal = 15},
                    R"({"environment_id":"e1","process_id":"p1","signal":15})", process_json, sample_process()),
      operation_row(&S::process_kill, "process.kill", rq::ProcessKillRequest{.environment_id = "e1", .process_id = "p1"},
                    R"({"environment_id":"e1","process_id":"p1"})", process_json, sample_process()),
      operation_row(&S::render_environment_context, "context.render",
                    rq::EnvironmentContextRequest{.environment_id = "e1"}, R"({"environment_id":"e1"})",
                    R"({"text":"<environment/>"})", rq::EnvironmentContextResult{.text = "<environment/>"}),
      operation_row(&S::shell_review_context, "shell.review_context",
                    rq::ShellReviewContextRequest{.environment_id = "e1"}, R"({"environment_id":"e1"})",
                    R"({"default_cwd":"/w","allowed_paths":["/w","/tmp"],"shell_platform":"linux"})",
                    rq::ShellReviewContextResult{.default_cwd = "/w", .allowed_paths = {"/w", "/tmp"},
                                                 .shell_platform = "linux"}),
      operation_row(&S::export_snapshot, "snapshot.export", e1, R"({"environment_id":"e1"})", snapshot_json(),
                    sample_snapshot()),
  };
}

TEST(EnvdOperations, EachSendsItsMethodAndParamsAndDecodesItsResult) {
  const auto table = operation_table();
  ASSERT_EQ(table.size(), kEnvdMethodNames.size());
  std::vector<std::string> replies;
  for (std::size_t i = 0; i < table.size(); ++i) replies.push_back(reply_with(i + 1, table[i].result));
  LoopbackPeer peer(replies);
  auto service = http_service(peer);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].method);
    EXPECT_EQ(table[i].method, kEnvdMethodNames[i]);
    EXPECT_EQ(table[i].run(*service), "");
  }

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), table.size());
  std::string bodies = "[";
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].method);
    const std::string body = LoopbackPeer::body_of(requests[i]);
    EXPECT_EQ(body, envd_envelope_text(i + 1, table[i].method, table[i].params));
    bodies += (i == 0 ? "" : ",") + body;
  }
  // Keys ascend at every level of every request, as an outside reader sees them.
  EXPECT_EQ(testing::run_python_oracle(testing::kSortedKeysScript, bodies + "]"), "sorted\n");
}

TEST(EnvdOperations, IdsFollowTheOrderOperationsFirstRun) {
  const std::string reply = reply_with(0, R"({"size":1,"is_file":true,"is_dir":false})");
  LoopbackPeer peer({reply, reply});
  auto service = http_service(peer);
  auto created_first = service->file_stat({.environment_id = "first"});
  auto created_second = service->file_stat({.environment_id = "second"});
  ASSERT_TRUE(async::block_on(std::move(created_second)).has_value());
  ASSERT_TRUE(async::block_on(std::move(created_first)).has_value());
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto first_sent = base::Json::parse(LoopbackPeer::body_of(requests[0]));
  const auto second_sent = base::Json::parse(LoopbackPeer::body_of(requests[1]));
  EXPECT_EQ(first_sent["id"], 1);
  EXPECT_EQ(first_sent["params"]["environment_id"], "second");
  EXPECT_EQ(second_sent["id"], 2);
  EXPECT_EQ(second_sent["params"]["environment_id"], "first");
}

TEST(EnvdOperations, ResultShapes) {
  LoopbackPeer peer({reply_with(1, "[]"), reply_with(2, "null"), reply_with(3, "{}"), reply_with(4, R"({"byte":[1]})"),
                     reply_with(5, R"({"processes":[]})")});
  auto service = http_service(peer);
  EXPECT_EQ(async::block_on(service->file_glob({})), std::vector<request::FileGlobMatch>{});
  EXPECT_EQ(async::block_on(service->file_glob({})),
            std::unexpected(EnvdError::provider_failed("invalid type: null, expected a sequence")));
  EXPECT_EQ(async::block_on(service->file_glob({})),
            std::unexpected(EnvdError::provider_failed("invalid type: map, expected a sequence")));
  EXPECT_EQ(async::block_on(service->file_read({})),
            std::unexpected(EnvdError::provider_failed("missing field `bytes`")));
  EXPECT_EQ(async::block_on(service->process_list({})), request::ProcessListResult{});
}

TEST(EnvdOperations, InitializeChecksTheServiceIdentity) {
  struct Case {
    const char* name;
    std::optional<core::ProtocolIdentity> sent;
    std::string answer;
    std::optional<EnvdError> error;  // none: succeeds with the answer's identity
  };
  const Case cases[] = {
      {"caller's identity sent unchanged, answer checked against major 2",
       core::ProtocolIdentity("quorvantis.envd", 9, "x"),
       R"({"protocol":{"name":"quorvantis.envd","major":2,"revision":"other"},"service_name":"s"})", std::nullopt},
      {"caller's major does not excuse the answer's", core::ProtocolIdentity("quorvantis.envd", 9, "x"),
       R"({"protocol":{"name":"quorvantis.envd","major":9,"revision":"x"},"service_name":"s"})",
       EnvdError::invalid_request("unsupported quorvantis.envd major 9; supported major is 2")},
      {"no protocol in the result", std::nullopt, R"({"service_name":"s"})",
       EnvdError::provider_failed("missing field `protocol`")},
      {"another name", std::nullopt, R"({"protocol":{"name":"other.envd","major":3,"revision":"r"},"service_name":"s"})",
       EnvdError::invalid_request("expected protocol quorvantis.envd, received other.envd")},
      {"another major", std::nullopt,
       R"({"protocol":{"name":"quorvantis.envd","major":3,"revision":"r"},"service_name":"s"})",
       EnvdError::invalid_request("unsupported quorvantis.envd major 3; supported major is 2")},
  };
  std::vector<std::string> replies;
  for (std::size_t i = 0; i < std::size(cases); ++i) replies.push_back(reply_with(i + 1, cases[i].answer));
  // A failed operation leaves the client usable: the next call succeeds with the next id.
  replies.push_back(reply_with(std::size(cases) + 1, R"({"size":1,"is_file":true,"is_dir":false})"));
  LoopbackPeer peer(replies);
  auto service = http_service(peer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = async::block_on(service->initialize({.protocol = c.sent}));
    if (c.error) {
      EXPECT_EQ(result, std::unexpected(*c.error));
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->protocol, core::ProtocolIdentity("quorvantis.envd", 2, "other"));
    }
  }
  EXPECT_TRUE(async::block_on(service->file_stat({})).has_value());

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto sent = base::Json::parse(LoopbackPeer::body_of(requests[i]));
    EXPECT_EQ(sent["id"], i + 1);
    if (i < std::size(cases)) {
      const auto expected = cases[i].sent.value_or(envd_protocol_identity());
      EXPECT_EQ(sent["params"]["protocol"], base::to_json(expected));
    }
  }
}

}  // namespace
}  // namespace quorvantis::envd
