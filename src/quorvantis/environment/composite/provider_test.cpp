// The composite provider's construction, routing and file operations.
#include "quorvantis/environment/composite_provider.hpp"
#include "quorvantis/environment/composite_provider_testing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/composite/mount_testing.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"
#include "quorvantis/environment/virtual_provider.hpp"

namespace quorvantis::environment {
namespace {

namespace fs = std::filesystem;
using async::block_on;
using testing::ScriptedEnvironmentProvider;
using Error = EnvironmentError;
using Mode = EnvironmentMountMode;
using Strings = std::vector<std::string>;

using testing::mount;
using testing::scripted;

// The route of a path, shown as "mount|path|rebase", "root" for the namespace root, or the error.
std::string show(const EnvironmentResult<PathRoute>& routed) {
  if (!routed) return routed.error().display();
  if (std::holds_alternative<NamespaceRoot>(*routed)) return "root";
  const auto& r = std::get<RoutedProvider>(*routed);
  return r.mount_id + "|" + r.path + "|" + (r.rebase ? "rebase" : "as-is");
}

TEST(CompositeConstruction, Rules) {
  auto p = scripted("p");
  auto no_processes = scripted("q", {.offers_processes = false});
  struct Case {
    std::string name;
    std::vector<EnvironmentMount> mounts;
    std::string want;  // the error's display text, or "" for success
  };
  auto raw = [&](std::string id) {
    EnvironmentMount m;
    m.id = std::move(id);
    m.provider = p;
    return m;
  };
  const Case cases[] = {
      {"none", {}, "invalid environment request: composite environment requires at least one mount"},
      {"empty id", {raw("")}, "invalid environment request: invalid environment mount id: "},
      {"dot", {raw(".")}, "invalid environment request: invalid environment mount id: ."},
      {"dotdot", {raw("..")}, "invalid environment request: invalid environment mount id: .."},
      {"reserved", {raw("environment")}, "invalid environment request: invalid environment mount id: environment"},
      {"slash", {raw("a/b")}, "invalid environment request: invalid environment mount id: a/b"},
      {"accepted", {mount("data_1", p, Mode::read_write, true), mount("A-b", p)}, ""},
      {"duplicate", {mount("a", p, Mode::read_write, true), mount("a", p)},
       "invalid environment request: duplicate environment mount id: a"},
      {"two defaults", {mount("a", p, Mode::read_write, true), mount("b", p, Mode::read_write, true)},
       "invalid environment request: only one environment mount can be default"},
      {"no default", {mount("a", p), mount("b", p)},
       "invalid environment request: multiple environment mounts require exactly one default mount"},
      {"two shells", {mount("a", p, Mode::read_write, true, true), mount("b", p, Mode::read_write, false, true)},
       "invalid environment request: only one environment mount can be default_for_shell"},
      {"read-only shell", {mount("a", p, Mode::read_write, true), mount("docs", p, Mode::read_only, false, true)},
       "invalid environment request: environment mount cannot be default_for_shell: docs"},
      {"shell without processes", {mount("a", no_processes, Mode::read_write, false, true)},
       "invalid environment request: environment mount cannot be default_for_shell: a"},
  };
  for (const auto& c : cases) {
    auto built = CompositeEnvironmentProvider::create(c.mounts);
    EXPECT_EQ(built ? std::string() : built.error().display(), c.want) << c.name;
  }
  EXPECT_EQ(EnvironmentMount::create("a/b", p).error(), Error::invalid_request("invalid environment mount id: a/b"));

  // A single mount becomes default and shell mount; a caller's root is replaced.
  auto only = raw("ws");
  only.root = "/elsewhere";
  auto single = CompositeEnvironmentProvider::with_id("mine", {only}).value();
  EXPECT_EQ(single.id(), "mine");
  EXPECT_TRUE(single.default_mount().is_default);
  EXPECT_TRUE(single.default_mount().default_for_shell);
  EXPECT_EQ(single.default_mount().root, "/environment/ws");
  ASSERT_NE(single.shell_mount(), nullptr);
  EXPECT_EQ(single.shell_mount()->id, "ws");
  // Without processes there is no shell mount.
  auto quiet = CompositeEnvironmentProvider::create({mount("ws", no_processes)}).value();
  EXPECT_EQ(quiet.shell_mount(), nullptr);
  auto read_only = CompositeEnvironmentProvider::create({mount("ws", p, Mode::read_only)}).value();
  EXPECT_EQ(read_only.shell_mount(), nullptr);
}

TEST(CompositeRouting, Paths) {
  auto data = scripted("data");
  auto docs = scripted("docs", {.review = {.allowed_paths = {"/srv/docs"}, .default_cwd = "/srv/docs"}});
  auto both = scripted("both", {.review = {.allowed_paths = {"/srv"}}});
  auto c = CompositeEnvironmentProvider::create(
               {mount("data", data, Mode::read_write, true), mount("docs", docs, Mode::read_only), mount("sub", both)})
               .value();
  auto route = [&](ScratchRoute r) {
    return CompositeProviderTesting::register_scratch_route(c, std::move(r));
  };
  ASSERT_TRUE(route({.mount_id = "data", .scope = "/tmp/s"}).has_value());
  ASSERT_TRUE(route({.mount_id = "sub", .scope = "/tmp/s/deep"}).has_value());
  ASSERT_TRUE(route({.mount_id = "docs", .scope = "C:/Scratch", .case_insensitive = true}).has_value());
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/environment", "root"},
      {"/environment/", "root"},
      {"/environment/data", "data|.|rebase"},
      {"/environment/data//x/./y", "data|x/y|rebase"},
      {"\\environment\\data\\x", "data|x|rebase"},
      {"//environment/data", "data|environment/data|as-is"},
      {"/environments/data", "data|environments/data|as-is"},
      {"/Environment/data", "data|Environment/data|as-is"},
      {"environment/data", "data|environment/data|as-is"},
      {"/environment/nope/x", "environment resource not found: environment mount: nope"},
      {"a/../b", "invalid environment request: a/../b"},
      {"/environment/data/../x", "invalid environment request: /environment/data/../x"},
      {"", "data|.|as-is"},
      {"/", "data|.|as-is"},
      {"/tmp/s/deep/f", "sub|/tmp/s/deep/f|as-is"},
      {"/tmp/s/f", "data|/tmp/s/f|as-is"},
      {"/tmp/s", "data|/tmp/s|as-is"},
      {"/tmp/sx", "data|tmp/sx|as-is"},
      {"c:\\scratch\\f", "docs|c:\\scratch\\f|as-is"},
      {"/srv/docs/a.md", "invalid environment request: provider-visible path is ambiguous across environment mounts: "
                         "/srv/docs/a.md"},
      {"/srv/other", "sub|/srv/other|as-is"},
      {"/etc/hosts", "data|etc/hosts|as-is"},
  };
  for (const auto& k : cases) EXPECT_EQ(show(c.route_path(k.path)), k.want) << k.path;

  // Equally long scopes of two mounts containing the path are ambiguous.
  ASSERT_TRUE(route({.mount_id = "docs", .scope = "/tmp/s/peed"}).has_value());
  ASSERT_TRUE(route({.mount_id = "data", .scope = "/tmp/s/deep"}).has_value());
  EXPECT_EQ(show(c.route_path("/tmp/s/deep/f")),
            "invalid environment request: scratch path is ambiguous across environment mounts: /tmp/s/deep/f");

  // The default mount itself allows a provider-visible path: it keeps the caller's text, folded.
  auto home = scripted("home", {.review = {.allowed_paths = {}, .default_cwd = "/home/u"}});
  auto other = scripted("other", {.review = {.allowed_paths = {}, .default_cwd = "/home/u"}});
  auto h = CompositeEnvironmentProvider::create({mount("home", home)}).value();
  EXPECT_EQ(show(h.route_path("/home/u/x")), "home|/home/u/x|as-is");

  CompositeProviderTesting::poison(c, CompositeProviderTesting::Registry::scratch);
  EXPECT_EQ(show(c.route_path("/tmp/s/f")),
            "environment provider failed: poisoned lock: another task failed inside");
  EXPECT_EQ(show(c.route_path("/environment/data/x")), "data|x|rebase");
}

TEST(CompositeRouting, ShellProcessesAndRebasing) {
  auto ws = scripted("ws");
  auto data = scripted("data", {.offers_processes = false});
  auto c = CompositeEnvironmentProvider::create({mount("ws", ws, Mode::read_write, true), mount("data", data)}).value();
  EXPECT_EQ(c.route_shell(std::nullopt)->mount_id, "ws");
  EXPECT_EQ(c.route_shell(std::nullopt)->path, ".");
  EXPECT_EQ(c.route_shell("/environment/data/src")->path, "src");
  EXPECT_EQ(c.route_shell("/environment").error(),
            Error::invalid_request("shell cwd cannot be the environment mount root"));

  ASSERT_TRUE(c.register_process_route("ws:7", {.mount_id = "data", .process_id = "process_9"}).has_value());
  auto show_target = [&](std::string_view id) -> std::string {
    auto t = c.route_for_process(id);
    return t ? t->mount.id + "|" + t->process_id : t.error().display();
  };
  EXPECT_EQ(show_target("ws:7"), "data|process_9");
  EXPECT_EQ(show_target("data:process_3"), "data|process_3");
  EXPECT_EQ(show_target("x:1"), "environment resource not found: environment mount: x");
  EXPECT_EQ(show_target("process_3"), "ws|process_3");
  auto no_shell = CompositeEnvironmentProvider::create({mount("data", data)}).value();
  EXPECT_EQ(no_shell.route_for_process("process_3").error(),
            Error::invalid_request("no default shell-capable environment mount is available"));
  EXPECT_EQ(no_shell.route_shell(std::nullopt).error(),
            Error::invalid_request("no default shell-capable environment mount is available"));

  using namespace composite_provider;
  RoutedProvider rebased{.mount_id = "data", .root = "/environment/data", .path = "sub", .provider = nullptr,
                         .mode = Mode::read_write, .rebase = true};
  RoutedProvider plain = rebased;
  plain.rebase = false;
  struct Case {
    std::string input;
    std::string child_path;
    std::string list_entry;
  };
  const Case cases[] = {
      {".", "/environment/data", "/environment/data/sub"},
      {"", "/environment/data", "/environment/data/sub"},
      {"/x/y", "/environment/data/x/y", "/environment/data/sub/x/y"},
      {"f", "/environment/data/f", "/environment/data/sub/f"},
      {"sub/f", "/environment/data/sub/f", "/environment/data/sub/f"},
      {"sub", "/environment/data/sub", "/environment/data/sub"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(rebase_child_path(rebased, k.input), k.child_path) << k.input;
    EXPECT_EQ(rebase_list_entry(rebased, k.input), k.list_entry) << k.input;
    EXPECT_EQ(rebase_child_path(plain, k.input), k.input);
    EXPECT_EQ(rebase_list_entry(plain, k.input), k.input);
  }
  ShellProcessSnapshot child{.process_id = "process_1", .metadata = {{"cwd", "sub"}, {"other", "sub"}}};
  auto mapped = rebase_process_snapshot(rebased, child);
  EXPECT_EQ(mapped.process_id, "data:process_1");
  EXPECT_EQ(mapped.metadata.at("cwd"), "/environment/data/sub");
  EXPECT_EQ(mapped.metadata.at("other"), "sub");
  EXPECT_EQ(rebase_process_snapshot(plain, child).metadata.at("cwd"), "sub");

  struct Scope {
    std::string scope, path;
    bool insensitive, want;
  };
  const Scope scopes[] = {{"/tmp/s", "/tmp/s/f", false, true},   {"/tmp/s", "/tmp/sx", false, false},
                          {"/tmp/s/", "/tmp/s", false, true},    {"C:/Scratch", "c:\\scratch\\f", true, true},
                          {"C:/Scratch", "c:\\scratch\\f", false, false}, {"", "/x", false, false}};
  for (const auto& k : scopes) {
    EXPECT_EQ(provider_path_contains_registered_scratch(k.scope, k.path, k.insensitive), k.want) << k.path;
  }
  EXPECT_EQ(normalize_registered_scratch_path("/", false), "/");
  EXPECT_EQ(normalize_registered_scratch_path("a//", false), "a");
  EXPECT_EQ(normalize_registered_scratch_path("C:\\A\\", true), "c:/a");
}

// A composite over a virtual child, a local child on a temporary directory, a scripted child
// (counting its calls) and a read-only scripted child.
class CompositeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fs::path("composite-files-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "a.txt") << "local text\n";
    EnvironmentPolicy open;
    open.file = {.allowed_paths = {}, .allow_read = true, .allow_write = true};
    local = std::make_shared<LocalEnvironmentProvider>(LocalEnvironmentProvider::create(dir).value().with_policy(open));
    memory = std::make_shared<VirtualEnvironmentProvider>(
        VirtualEnvironmentProvider::create().with_file("x", "from memory").with_file("sub/f.txt", "one\nneedle\n"));
    ASSERT_TRUE(memory->create_dir_now("dir", false).has_value());
    counted = scripted("counted");
    counted->files() = std::move(counted->files()).with_file("c.txt", "counted");
    docs = scripted("docs");
    docs->files() = std::move(docs->files()).with_file("readme.md", "read me");
    composite = std::make_shared<CompositeEnvironmentProvider>(
        CompositeEnvironmentProvider::create({mount("mem", memory, Mode::read_write, true), mount("ws", local),
                                              mount("cnt", counted), mount("docs", docs, Mode::read_only)})
            .value());
  }
  void TearDown() override {
    composite.reset();
    local.reset();
    fs::remove_all(dir);
  }

  fs::path dir;
  std::shared_ptr<LocalEnvironmentProvider> local;
  std::shared_ptr<VirtualEnvironmentProvider> memory;
  std::shared_ptr<ScriptedEnvironmentProvider> counted;
  std::shared_ptr<ScriptedEnvironmentProvider> docs;
  std::shared_ptr<CompositeEnvironmentProvider> composite;
};

TEST_F(CompositeFiles, NamespaceRootAndReads) {
  const auto concrete = Error::invalid_request("operation requires a concrete environment mount");
  EXPECT_EQ(block_on(composite->read_text("/environment")).error(), concrete);
  EXPECT_EQ(block_on(composite->read_bytes("/environment/", 0, std::nullopt)).error(), concrete);
  EXPECT_EQ(block_on(composite->write_text("/environment", "x")).error(), concrete);
  EXPECT_EQ(block_on(composite->create_dir("/environment", true)).error(), concrete);
  EXPECT_EQ(block_on(composite->delete_path("/environment", true)).error(), concrete);
  EXPECT_EQ(block_on(composite->copy_path("/environment", "x", true)).error(), concrete);
  EXPECT_EQ(block_on(composite->move_path("x", "/environment", true)).error(), concrete);
  EXPECT_EQ(block_on(composite->glob("/environment", "*", {})).error(), concrete);
  EXPECT_EQ(block_on(composite->grep("/environment", "x", {})).error(), concrete);

  const Strings roots = {"/environment/mem", "/environment/ws", "/environment/cnt", "/environment/docs"};
  EXPECT_EQ(block_on(composite->list("/environment")), roots);
  EXPECT_EQ(block_on(composite->list_with_options("/environment", {.ignore_patterns = {"mem"}, .max_entries = 1})),
            (FileListResult{.entries = {"/environment/mem"}, .truncated = true, .total_entries = 4}));
  EXPECT_EQ(block_on(composite->list_with_options("/environment", {})),
            (FileListResult{.entries = roots, .truncated = false, .total_entries = 4}));

  const FileStat directory{.size = 0, .is_file = false, .is_dir = true};
  EXPECT_EQ(block_on(composite->stat("/environment")), directory);
  EXPECT_EQ(block_on(composite->stat("/environment/cnt")), directory);
  EXPECT_EQ(counted->total_calls(), 0);
  EXPECT_EQ(block_on(composite->stat("/environment/cnt/c.txt"))->size, 7u);
  EXPECT_EQ(counted->calls("stat"), 1);

  EXPECT_EQ(block_on(composite->read_text("x")), "from memory");
  EXPECT_EQ(block_on(composite->read_text("/environment/ws/sub/a.txt")), "local text\n");
  EXPECT_EQ(block_on(composite->read_bytes("/environment/mem/x", 5, 3)), "mem");
  EXPECT_EQ(block_on(composite->list("/environment/ws/sub")), Strings{"/environment/ws/sub/a.txt"});
  EXPECT_EQ(block_on(composite->list("/environment/mem/sub")), Strings{"/environment/mem/sub/f.txt"});
  EXPECT_EQ(block_on(composite->list("sub")), Strings{"sub/f.txt"});
  EXPECT_EQ(block_on(composite->list_with_options("/environment/mem", {.ignore_patterns = {}, .max_entries = 1})),
            (FileListResult{.entries = {"/environment/mem/dir"}, .truncated = true, .total_entries = 3}));
  auto globbed = block_on(composite->glob("/environment/ws", "*.txt", {})).value();
  ASSERT_EQ(globbed.size(), 1u);
  EXPECT_EQ(globbed[0].path, "/environment/ws/sub/a.txt");
  auto hits = block_on(composite->grep("/environment/mem", "needle", {.context_lines = 1})).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "/environment/mem/sub/f.txt");
  EXPECT_EQ(hits[0].matching_line, "needle");
  EXPECT_EQ(hits[0].context, "one\nneedle\n");
  EXPECT_EQ(hits[0].line_number, 2u);
  EXPECT_EQ(block_on(composite->read_text("/environment/docs/readme.md")), "read me");
}

TEST_F(CompositeFiles, ReadOnlyMountsAndCopies) {
  struct Refusal {
    std::string name;
    EnvironmentResult<void> got;
  };
  const Refusal refusals[] = {
      {"write", block_on(composite->write_text("/environment/docs/n.md", "x"))},
      {"create directory", block_on(composite->create_dir("/environment/docs/d", true))},
      {"delete", block_on(composite->delete_path("/environment/docs/readme.md", false))},
      {"copy", block_on(composite->copy_path("x", "/environment/docs/x", true))},
      {"move", block_on(composite->move_path("/environment/docs/readme.md", "/environment/mem/r.md", true))},
      {"move", block_on(composite->move_path("/environment/docs/readme.md", "/environment/docs/r.md", true))},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(r.got.error(), Error::access_denied(r.name + " denied for read-only environment mount: docs")) << r.name;
  }
  EXPECT_EQ(docs->total_calls(), 0);
  // A bad destination is routed before the read-only rule.
  EXPECT_EQ(block_on(composite->move_path("/environment/docs/readme.md", "a/../b", true)).error(),
            Error::invalid_request("a/../b"));
  EXPECT_EQ(block_on(composite->copy_path("x", "/environment/cnt/../y", true)).error(),
            Error::invalid_request("/environment/cnt/../y"));
  EXPECT_EQ(counted->total_calls(), 0);
  EXPECT_EQ(block_on(composite->move_path("x", "/environment/docs/x", true)).error(),
            Error::access_denied("move denied for read-only environment mount: docs"));

  // Out of a read-only mount into a writable one.
  ASSERT_TRUE(block_on(composite->copy_path("/environment/docs/readme.md", "/environment/ws/readme.md", false)));
  EXPECT_EQ(block_on(composite->read_text("/environment/ws/readme.md")), "read me");
  // Within one mount the child copies (directories too).
  ASSERT_TRUE(block_on(composite->copy_path("/environment/cnt/c.txt", "/environment/cnt/d.txt", false)));
  EXPECT_EQ(counted->calls("copy_path"), 1);
  ASSERT_TRUE(block_on(composite->copy_path("/environment/ws/sub", "/environment/ws/sub2", false)));
  EXPECT_TRUE(fs::exists(dir / "sub2" / "a.txt"));
  EXPECT_EQ(block_on(composite->copy_path("/environment/mem", "/environment/mem/dir/in", false)).error().kind(),
            Error::Kind::invalid_request);

  // Across mounts: files only, no silent overwrite.
  EXPECT_EQ(block_on(composite->copy_path("/environment/ws/sub", "/environment/cnt/sub", true)).error(),
            Error::invalid_request("cross-mount directory copy is not supported"));
  EXPECT_EQ(block_on(composite->copy_path("/environment/ws/sub/a.txt", "/environment/cnt/c.txt", false)).error(),
            Error::invalid_request("destination already exists: /environment/cnt/c.txt"));
  EXPECT_EQ(block_on(composite->copy_path("/environment/ws/sub/a.txt", "x", false)).error(),
            Error::invalid_request("destination already exists: x"));
  ASSERT_TRUE(block_on(composite->copy_path("/environment/ws/sub/a.txt", "/environment/cnt/c.txt", true)));
  EXPECT_EQ(block_on(composite->read_text("/environment/cnt/c.txt")), "local text\n");
  counted->script.errors.emplace("stat", Error::access_denied("stat refused"));
  EXPECT_EQ(block_on(composite->copy_path("x", "/environment/cnt/new.txt", false)).error(),
            Error::access_denied("stat refused"));
  counted->script.errors.clear();

  // A move across mounts leaves the file only in the destination; a failed delete keeps the copy.
  ASSERT_TRUE(block_on(composite->move_path("x", "/environment/ws/moved.txt", false)));
  EXPECT_EQ(block_on(composite->read_text("x")).error().kind(), Error::Kind::not_found);
  EXPECT_EQ(block_on(composite->read_text("/environment/ws/moved.txt")), "from memory");
  counted->script.errors.emplace("delete_path", Error::access_denied("c.txt"));
  EXPECT_EQ(block_on(composite->move_path("/environment/cnt/c.txt", "/environment/mem/c.txt", false)).error(),
            Error::access_denied("c.txt"));
  EXPECT_EQ(block_on(composite->read_text("/environment/mem/c.txt")), "local text\n");
  EXPECT_EQ(block_on(composite->read_text("/environment/cnt/c.txt")), "local text\n");
}

}  // namespace
}  // namespace quorvantis::environment
