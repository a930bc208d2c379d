#include "quorvantis/envd/environment_provider.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/envd/recording_service_testing.hpp"

namespace quorvantis::envd {
namespace {

namespace env = environment;
using testing::RecordingEnvdService;

struct EnvdProviderFixture {
  std::shared_ptr<RecordingEnvdService> service = std::make_shared<RecordingEnvdService>();
  std::shared_ptr<EnvdEnvironmentProvider> provider;

  explicit EnvdProviderFixture(std::optional<env::ShellReviewEnvironmentContext> review = std::nullopt)
      : provider(std::make_shared<EnvdEnvironmentProvider>(
            EnvdEnvironmentProvider::create(service, "env_a", std::nullopt, std::move(review)))) {}
};

// A result as JSON; a failure as its display text.
template <class T>
env::EnvironmentResult<base::Json> envd_provider_result_json(env::EnvironmentResult<T> result) {
  if (!result) return base::Json{{"error", result.error().display()}};
  if constexpr (std::is_same_v<T, void>) {
    return base::Json();
  } else {
    return base::to_json(*result);
  }
}

// One operation of the provider: the daemon method it must call with which params (none for the
// answers it gives itself), the daemon's canned answer, and what the provider must make of it.
struct EnvdProviderRow {
  std::string operation;
  std::string method;
  std::string params;
  std::string answer;
  std::string expected;
  std::function<env::EnvironmentResult<base::Json>(EnvdEnvironmentProvider&)> run;
};

constexpr const char* kEnvdProviderDescriptor =
    R"({"environment_id":"env_a","kind":"remote","store":"disk","status":"running","state_version":9,)"
    R"("policy_revision":3,"capabilities":{"features":["files","lifecycle_inspect","lifecycle_stop"]},)"
    R"("metadata":{"envd_kind":"old","zone":"z1"}})";
constexpr const char* kEnvdProviderLifecycle =
    R"({"capabilities":{"cleanup_idle":false,"inspect":true,"prepare":false,"stop":true},)"
    R"("environment_id":"env_a","metadata":{"envd_kind":"remote","envd_policy_revision":3,"envd_state_version":9,)"
    R"("envd_store":"disk","zone":"z1"},"provider_id":"envd:env_a","state":"running"})";
constexpr const char* kEnvdProviderProcess =
    R"({"process_id":"p1","command":"sleep 1","status":"completed","stdout":"o","stderr":"e","return_code":0,)"
    R"("metadata":{"k":1}})";
constexpr const char* kEnvdProviderShellProcess =
    R"({"command":"sleep 1","metadata":{"k":1},"process_id":"p1","return_code":0,"status":"completed",)"
    R"("stderr":"e","stdout":"o"})";

std::vector<EnvdProviderRow> envd_provider_rows() {
  using P = EnvdEnvironmentProvider;
  const std::string env_a = R"("environment_id":"env_a")";
  const std::string mutated = R"({"state_version":4,"operation_id":"op_00000004"})";
  const std::string snapshot = std::string(R"({"descriptor":)") + kEnvdProviderDescriptor +
                               R"(,"mounts":[],"operations":[{"operation_id":"op_00000002","kind":"file.write",)"
                               R"("state_version":2}],"metadata":{"provider_state":{"provider_id":"inner",)"
                               R"("files":{"/a":"x"}}}})";
  const env::ShellCommand command{.command = "make", .timeout_seconds = 30, .cwd = "/w", .environment = {{"A", "1"}}};
  const std::string command_params = R"({"command":"make","cwd":"/w","environment":{"A":"1"},)" + env_a +
                                     R"(,"timeout_seconds":30})";
  return {
      {"id", "", "", "", R"("envd:env_a")",
       [](P& p) { return envd_provider_result_json(env::EnvironmentResult<std::string>(p.id())); }},
      {"process_shell_provider", "", "", "", "true",
       [](P& p) {
         auto self = std::shared_ptr<P>(&p, [](P*) {});
         return envd_provider_result_json(env::EnvironmentResult<bool>(p.process_shell_provider(self) == self));
       }},
      {"shell_review_context", "", "", "", "[]",
       [](P& p) { return envd_provider_result_json(env::EnvironmentResult<std::vector<std::string>>(
                      p.shell_review_context().allowed_paths)); }},
      {"run_program", "", "", "",
       R"({"error":"unsupported environment operation: provider envd:env_a does not support direct programs"})",
       [](P& p) { return envd_provider_result_json(async::block_on(p.run_program({.program = "ls"}))); }},
      {"start_program", "", "", "",
       R"({"error":"unsupported environment operation: provider envd:env_a does not support direct )"
       R"(background programs"})",
       [](P& p) { return envd_provider_result_json(async::block_on(p.start_program({.program = "ls"}))); }},
      {"read_text", "file.read", "{" + env_a + R"(,"mode":"text","offset":0,"path":"/a"})", R"({"bytes":[104,105]})",
       R"("hi")", [](P& p) { return envd_provider_result_json(async::block_on(p.read_text("/a"))); }},
      {"read_bytes", "file.read", "{" + env_a + R"(,"length":4,"mode":"bytes","offset":10,"path":"/a"})",
       R"({"bytes":[0,255]})", "[0,255]",
       [](P& p) -> env::EnvironmentResult<base::Json> {
         auto got = async::block_on(p.read_bytes("/a", 10, 4));
         if (!got) return base::forward_error(got);
         base::Json bytes = base::Json::array();
         for (const unsigned char byte : *got) bytes.push_back(byte);
         return bytes;
       }},
      {"write_text", "file.write", R"({"bytes":[104,105],)" + env_a + R"(,"path":"/a"})",
       R"({"state_version":77,"operation_id":"op_00000077"})", "null",
       [](P& p) { return envd_provider_result_json(async::block_on(p.write_text("/a", "hi"))); }},
      {"create_dir", "file.create_dir", "{" + env_a + R"(,"parents":true,"path":"/d"})", mutated, "null",
       [](P& p) { return envd_provider_result_json(async::block_on(p.create_dir("/d", true))); }},
      {"delete_path", "file.delete", "{" + env_a + R"(,"path":"/d","recursive":true})", mutated, "null",
       [](P& p) { return envd_provider_result_json(async::block_on(p.delete_path("/d", true))); }},
      {"move_path", "file.move", R"({"dst":"/b",)" + env_a + R"(,"overwrite":true,"src":"/a"})", mutated, "null",
       [](P& p) { return envd_provider_result_json(async::block_on(p.move_path("/a", "/b", true))); }},
      {"copy_path", "file.copy", R"({"dst":"/b",)" + env_a + R"(,"overwrite":false,"src":"/a"})", mutated, "null",
       [](P& p) { return envd_provider_result_json(async::block_on(p.copy_path("/a", "/b", false))); }},
      {"write_scratch_file", "file.write_scratch", R"({"bytes":[120],)" + env_a + R"(,"filename":"n.txt"})",
       R"({"path":"/scratch/n-1.txt","state_version":5,"operation_id":"op_00000005"})", R"("/scratch/n-1.txt")",
       [](P& p) { return envd_provider_result_json(async::block_on(p.write_scratch_file("n.txt", "x"))); }},
      {"stat", "file.stat", "{" + env_a + R"(,"path":"/a"})",
       R"({"size":3,"is_file":true,"is_dir":false,"modified_unix_seconds":17})",
       R"({"is_dir":false,"is_file":true,"modified_unix_seconds":17,"size":3})",
       [](P& p) { return envd_provider_result_json(async::block_on(p.stat("/a"))); }},
      {"list", "file.list", "{" + env_a + R"(,"options":{"max_entries":0},"path":"/"})",
       R"({"entries":["a","b"],"truncated":true,"total_entries":9})", R"(["a","b"])",
       [](P& p) { return envd_provider_result_json(async::block_on(p.list("/"))); }},
      {"list_with_options", "file.list",
       "{" + env_a + R"(,"options":{"ignore_patterns":["node_modules"],"max_entries":2},"path":"/"})",
       R"({"entries":["a","b"],"truncated":true,"total_entries":9})",
       R"({"entries":["a","b"],"total_entries":9,"truncated":true})",
       [](P& p) {
         return envd_provider_result_json(
             async::block_on(p.list_with_options("/", {.ignore_patterns = {"node_modules"}, .max_entries = 2})));
       }},
      {"path_match_candidates", "", "", "", R"(["a/b"])",
       [](P& p) { return envd_provider_result_json(env::EnvironmentResult<std::vector<std::string>>(
                      p.path_match_candidates("a/b"))); }},
      {"glob", "file.glob",
       "{" + env_a + R"(,"options":{"include_hidden":true,"include_ignored":false,"max_results":5},)"
                     R"("path":"/","pattern":"**/*.rs"})",
       R"([{"path":"z.rs"},{"path":"a.rs"}])", R"([{"path":"z.rs"},{"path":"a.rs"}])",
       [](P& p) {
         return envd_provider_result_json(async::block_on(
             p.glob("/", "**/*.rs", {.max_results = 5, .include_hidden = true, .include_ignored = false})));
       }},
      {"grep", "file.grep",
       "{" + env_a + R"(,"options":{"context_lines":1,"include":"*.rs","include_hidden":false,)"
                     R"("include_ignored":true,"max_files":3,"max_matches_per_file":2,"max_results":7},)"
                     R"("path":"/src","pattern":"fn"})",
       R"([{"path":"b.rs","line_number":2,"matching_line":"fn b","context":"x\nfn b\n","context_start_line":1}])",
       R"([{"context":"x\nfn b\n","context_start_line":1,"line_number":2,"matching_line":"fn b","path":"b.rs"}])",
       [](P& p) {
         return envd_provider_result_json(async::block_on(p.grep("/src", "fn",
                                                                 {.include = "*.rs",
                                                                  .context_lines = 1,
                                                                  .max_results = 7,
                                                                  .max_matches_per_file = 2,
                                                                  .max_files = 3,
                                                                  .include_hidden = false,
                                                                  .include_ignored = true})));
       }},
      {"run_shell", "command.run", command_params,
       R"({"status":2,"stdout":"o","stderr":"e","metadata":{"m":1},"state_version":3,"operation_id":"op_00000003"})",
       R"({"metadata":{"m":1},"status":2,"stderr":"e","stdout":"o"})",
       [command](P& p) { return envd_provider_result_json(async::block_on(p.run_shell(command))); }},
      {"render_environment_context", "context.render", "{" + env_a + "}", R"({"text":"<environment/>"})",
       R"("<environment/>")",
       [](P& p) { return envd_provider_result_json(async::block_on(p.render_environment_context())); }},
      {"inspect_lifecycle", "environment.state", "{" + env_a + "}", snapshot, kEnvdProviderLifecycle,
       [](P& p) { return envd_provider_result_json(async::block_on(p.inspect_lifecycle())); }},
      {"prepare", "environment.prepare", "{" + env_a + "}", kEnvdProviderDescriptor, kEnvdProviderLifecycle,
       [](P& p) { return envd_provider_result_json(async::block_on(p.prepare())); }},
      {"stop", "environment.stop", "{" + env_a + "}", kEnvdProviderDescriptor, kEnvdProviderLifecycle,
       [](P& p) { return envd_provider_result_json(async::block_on(p.stop())); }},
      {"cleanup_idle", "environment.cleanup_idle", "{" + env_a + "}", kEnvdProviderDescriptor, kEnvdProviderLifecycle,
       [](P& p) { return envd_provider_result_json(async::block_on(p.cleanup_idle())); }},
      {"export_state", "snapshot.export", "{" + env_a + "}", snapshot,
       R"({"files":{"/a":"x"},"metadata":{"envd_effect_ids":[],"envd_environment_id":"env_a","envd_kind":"remote",)"
       R"("envd_operation_ids":["op_00000002"],"envd_state_version":9,"envd_store":"disk"},"provider_id":"inner"})",
       [](P& p) { return envd_provider_result_json(async::block_on(p.export_state())); }},
      {"start_process", "process.start", command_params, kEnvdProviderProcess, kEnvdProviderShellProcess,
       [command](P& p) { return envd_provider_result_json(async::block_on(p.start_process(command))); }},
      {"wait_process", "process.wait", "{" + env_a + R"(,"process_id":"p1","timeout_seconds":120})",
       kEnvdProviderProcess, kEnvdProviderShellProcess,
       [](P& p) { return envd_provider_result_json(async::block_on(p.wait_process("p1", 120))); }},
      {"list_processes", "process.list", "{" + env_a + "}",
       std::string(R"({"processes":[)") + kEnvdProviderProcess + "]}",
       std::string("[") + kEnvdProviderShellProcess + "]",
       [](P& p) { return envd_provider_result_json(async::block_on(p.list_processes())); }},
      {"input_process", "process.input",
       R"({"close_stdin":true,)" + env_a + R"(,"process_id":"p1","text":"y\n"})", kEnvdProviderProcess,
       kEnvdProviderShellProcess,
       [](P& p) { return envd_provider_result_json(async::block_on(p.input_process("p1", "y\n", true))); }},
      {"signal_process", "process.signal", "{" + env_a + R"(,"process_id":"p1","signal":-15})", kEnvdProviderProcess,
       kEnvdProviderShellProcess,
       [](P& p) { return envd_provider_result_json(async::block_on(p.signal_process("p1", -15))); }},
      {"kill_process", "process.kill", "{" + env_a + R"(,"process_id":"p1"})", kEnvdProviderProcess,
       kEnvdProviderShellProcess,
       [](P& p) { return envd_provider_result_json(async::block_on(p.kill_process("p1"))); }},
  };
}

TEST(EnvdEnvironmentProvider, AllOperations) {
  for (const auto& row : envd_provider_rows()) {
    SCOPED_TRACE(row.operation);
    EnvdProviderFixture fixture;
    if (!row.method.empty()) fixture.service->answer(row.method, base::Json::parse(row.answer));
    auto got = row.run(*fixture.provider);
    EXPECT_EQ(*got, base::Json::parse(row.expected));
    const auto calls = fixture.service->calls();
    if (row.method.empty()) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, row.method);
    EXPECT_EQ(calls[0].params, base::Json::parse(row.params));
  }
}

TEST(EnvdEnvironmentProvider, ProviderIdDefaultsToTheEnvironment) {
  auto service = std::make_shared<RecordingEnvdService>();
  EXPECT_EQ(EnvdEnvironmentProvider::create(service, "env_cli_default").id(), "envd:env_cli_default");
  EXPECT_EQ(EnvdEnvironmentProvider::create(service, "env_cli_default", "remote-a").id(), "remote-a");
  EXPECT_EQ(EnvdEnvironmentProvider::create(service, "env_cli_default", "").id(), "");
  const env::ShellReviewEnvironmentContext review{.allowed_paths = {"/w"}, .default_cwd = "/w"};
  EXPECT_EQ(EnvdEnvironmentProvider::create(service, "e").with_shell_review_context(review).shell_review_context(),
            review);
}

TEST(EnvdEnvironmentProvider, ReadTextDecodesStrictUtf8) {
  struct Case {
    std::string bytes;
    std::optional<std::string> fault;
  };
  const std::vector<Case> cases = {
      {"a\xff", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xef\xbb\xbfok", std::nullopt},
  };
  for (const auto& c : cases) {
    EnvdProviderFixture fixture;
    base::Json bytes = base::Json::array();
    for (const unsigned char byte : c.bytes) bytes.push_back(byte);
    fixture.service->answer("file.read", {{"bytes", bytes}});
    auto got = async::block_on(fixture.provider->read_text("/a"));
    if (c.fault) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), env::EnvironmentError::provider_failed(*c.fault));
    } else {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, c.bytes);
    }
  }
}

TEST(EnvdEnvironmentProvider, PathMatchCandidatesAddTheReviewForm) {
  struct Case {
    std::string path;
    std::optional<std::string> cwd;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"src\\a.txt", "/srv/app", {"src/a.txt", "/srv/app/src/a.txt"}},
      {"src\\a.txt", "/", {"src/a.txt", "/src/a.txt"}},
      {"src\\a.txt", std::nullopt, {"src/a.txt"}},
      {"/srv/app/src/", "/srv/app", {"/srv/app/src/", "srv/app/src/", "/srv/app/src"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<env::ShellReviewEnvironmentContext> review;
    if (c.cwd) review = env::ShellReviewEnvironmentContext{.default_cwd = c.cwd};
    EnvdProviderFixture fixture(review);
    EXPECT_EQ(fixture.provider->path_match_candidates(c.path), c.expected);
  }
}

TEST(EnvdEnvironmentProvider, LifecycleFollowsTheDescriptor) {
  using Status = types::EnvironmentStatus;
  using State = env::EnvironmentLifecycleState;
  const std::vector<std::pair<Status, State>> statuses = {
      {Status::pending, State::pending}, {Status::preparing, State::preparing}, {Status::ready, State::ready},
      {Status::running, State::running}, {Status::idle, State::idle},           {Status::stopped, State::stopped},
      {Status::failed, State::failed},   {Status::open, State::ready},          {Status::closed, State::stopped},
  };
  EnvdProviderFixture fixture;
  for (const auto& [status, state] : statuses) {
    auto snapshot = fixture.provider->lifecycle_snapshot_from_descriptor({.environment_id = "d", .status = status});
    EXPECT_EQ(snapshot.state, state);
    EXPECT_EQ(snapshot.environment_id, "d");
    EXPECT_FALSE(snapshot.category);
  }
  using Feature = types::EnvironmentCapability;
  auto plain = fixture.provider->lifecycle_snapshot_from_descriptor(
      {.capabilities = {{Feature::files, Feature::shell, Feature::processes}}});
  EXPECT_EQ(plain.capabilities, env::EnvironmentLifecycleCapabilities{});
  auto all = fixture.provider->lifecycle_snapshot_from_descriptor(
      {.capabilities = {{Feature::lifecycle_cleanup_idle, Feature::lifecycle_prepare}}});
  EXPECT_EQ(all.capabilities, (env::EnvironmentLifecycleCapabilities{.prepare = true, .cleanup_idle = true}));
}

TEST(EnvdEnvironmentProvider, ExportStateTable) {
  struct Case {
    std::string name;
    std::string metadata;  // the snapshot's own metadata
    std::string expected;  // the state, or the error's message
    bool fails = false;
  };
  const std::string envd_keys =
      R"("envd_effect_ids":[],"envd_environment_id":"env_a","envd_kind":"remote","envd_operation_ids":[],)"
      R"("envd_state_version":9,"envd_store":"disk")";
  const std::vector<Case> cases = {
      {"no provider state", "{}",
       R"({"metadata":{)" + envd_keys + R"(},"processes":[)" + kEnvdProviderShellProcess +
           R"(],"provider_id":"envd:env_a","resources":[{"id":"r","uri":"u"}]})"},
      {"a valid state", R"({"other":1,"provider_state":{"provider_id":"inner","files":{"/f":"x"},)"
                        R"("resources":[{"id":"r2","uri":"u2"}],"metadata":{"own":true,"envd_kind":"stale"}}})",
       R"({"files":{"/f":"x"},"metadata":{)" + envd_keys + R"(,"own":true},"provider_id":"inner",)"
       R"("resources":[{"id":"r2","uri":"u2"}]})"},
      {"an id alone", R"({"provider_state":{"provider_id":"p"}})",
       R"({"metadata":{)" + envd_keys + R"(},"provider_id":"p"})"},
      {"null", R"({"provider_state":null})", "", true},
      {"no provider id", R"({"provider_state":{"files":{}}})", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvdProviderFixture fixture;
    base::Json snapshot = {{"descriptor", base::Json::parse(kEnvdProviderDescriptor)},
                           {"mounts", base::Json::array()},
                           {"resources", {{{"id", "r"}, {"uri", "u"}}}},
                           {"processes", {base::Json::parse(kEnvdProviderProcess)}},
                           {"metadata", base::Json::parse(c.metadata)}};
    fixture.service->answer("snapshot.export", snapshot);
    auto got = async::block_on(fixture.provider->export_state());
    if (c.fails) {
      ASSERT_FALSE(got);
      const auto reader = env::from_json<env::EnvironmentState>(snapshot["metadata"]["provider_state"]);
      ASSERT_FALSE(reader);
      EXPECT_EQ(got.error(), env::EnvironmentError::provider_failed(reader.error().display()));
      continue;
    }
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(base::to_json(*got), base::Json::parse(c.expected));
  }
}

TEST(EnvdEnvironmentProvider, DaemonErrorsKeepKindAndMessage) {
  using Kind = EnvdError::Kind;
  using EnvKind = env::EnvironmentError::Kind;
  const std::vector<std::pair<Kind, EnvKind>> kinds = {
      {Kind::invalid_request, EnvKind::invalid_request}, {Kind::access_denied, EnvKind::access_denied},
      {Kind::not_found, EnvKind::not_found},             {Kind::unsupported, EnvKind::unsupported},
      {Kind::provider_failed, EnvKind::provider_failed},
  };
  for (const auto& [kind, env_kind] : kinds) {
    EnvdProviderFixture fixture;
    fixture.service->refuse("file.delete", EnvdError(kind, "denied"));
    auto got = async::block_on(fixture.provider->delete_path("/a", false));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), env::EnvironmentError(env_kind, "denied"));
  }
}

}  // namespace
}  // namespace quorvantis::envd
