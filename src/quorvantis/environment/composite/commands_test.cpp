// The composite provider's scratch writes, commands, processes, context, lifecycle and state.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/environment/composite_provider.hpp"
#include "quorvantis/environment/composite_provider_testing.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/process_testing.hpp"
#include "quorvantis/environment/composite/mount_testing.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"

namespace quorvantis::environment {
namespace {

namespace fs = std::filesystem;
using async::block_on;
using testing::ScriptedEnvironmentProvider;
using Error = EnvironmentError;
using Mode = EnvironmentMountMode;
using State = EnvironmentLifecycleState;
using Strings = std::vector<std::string>;

using testing::mount;
using testing::scripted;

std::shared_ptr<CompositeEnvironmentProvider> composite_of(std::vector<EnvironmentMount> mounts) {
  return std::make_shared<CompositeEnvironmentProvider>(CompositeEnvironmentProvider::create(std::move(mounts)).value());
}

std::string shown(const EnvironmentResult<std::string>& r) { return r ? *r : r.error().display(); }

TEST(CompositeScratch, TargetsAndAnswers) {
  auto main_files = scripted("main", {.offers_processes = false});
  auto ws = scripted("ws", {.scratch_path = "scratch/a.txt"});
  auto c = composite_of({mount("main", main_files, Mode::read_write, true), mount("ws", ws, Mode::read_write, false, true)});
  // The shell mount is preferred over the default mount.
  EXPECT_EQ(shown(block_on(c->write_scratch_file("a.txt", "x"))), "/environment/ws/scratch/a.txt");
  EXPECT_EQ(main_files->total_calls(), 0);
  // Without a shell mount, the default mount.
  auto alone = composite_of({mount("main", main_files)});
  EXPECT_EQ(shown(block_on(alone->write_scratch_file("n.md", "x"))), "/environment/main/.quorvantis/scratch/n.md");

  auto docs = scripted("docs");
  auto read_only = composite_of({mount("docs", docs, Mode::read_only)});
  EXPECT_EQ(shown(block_on(read_only->write_scratch_file("a.txt", "x"))),
            "environment access denied: write scratch file denied for read-only environment mount: docs");
  EXPECT_EQ(docs->total_calls(), 0);

  struct Case {
    std::string answer;
    std::string filename;
    std::string want;
  };
  const Case cases[] = {
      {".", "a.txt", "environment provider failed: scratch provider returned an empty path"},
      {"", "a.txt", "environment provider failed: scratch provider returned an empty path"},
      {"a/../b", "a.txt", "invalid environment request: a/../b"},
      {"/tmp/s/b.txt", "a.txt",
       "environment provider failed: scratch provider returned a path outside the requested filename suffix"},
      {"/a.txt", "a.txt",
       "environment provider failed: scratch provider returned a path without an absolute scratch scope"},
      {"/environment/x/a.txt", "a.txt",
       "environment provider failed: scratch provider returned an invalid or reserved scratch scope"},
      {"/tmp/../s/a.txt", "a.txt",
       "environment provider failed: scratch provider returned an invalid or reserved scratch scope"},
      {"/tmp/s/a.txt", "../a.txt", "invalid environment request: ../a.txt"},
      // The first absolute answer registers its directory; later ones must stay inside it.
      {"/tmp/s/a.txt", "a.txt", "/tmp/s/a.txt"},
      {"/tmp/s/sub/b.txt", "sub/b.txt", "/tmp/s/sub/b.txt"},
      {"/tmp/s/b.txt/", "b.txt", "/tmp/s/b.txt/"},
      {"/other/b.txt", "b.txt", "environment provider failed: scratch provider changed its absolute scratch scope"},
  };
  for (const auto& k : cases) {
    ws->script.scratch_path = k.answer;
    EXPECT_EQ(shown(block_on(c->write_scratch_file(k.filename, "x"))), k.want) << k.answer;
  }
  auto routes = c->scratch_routes_snapshot().value();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes.at("ws").scope, "/tmp/s");
  EXPECT_FALSE(routes.at("ws").case_insensitive);
  auto routed = c->route_path("/tmp/s/a.txt").value();
  EXPECT_EQ(std::get<RoutedProvider>(routed).mount_id, "ws");

  // A drive-letter answer compares without case and keeps its letters in the scope.
  auto win = scripted("win", {.scratch_path = "C:\\Proj\\S\\A.TXT"});
  auto w = composite_of({mount("win", win)});
  EXPECT_EQ(shown(block_on(w->write_scratch_file("a.txt", "x"))), "C:\\Proj\\S\\A.TXT");
  auto win_routes = w->scratch_routes_snapshot().value();
  EXPECT_EQ(win_routes.at("win").scope, "C:/Proj/S");
  EXPECT_TRUE(win_routes.at("win").case_insensitive);
  win->script.scratch_path = "c:/proj/s/deeper/b.txt";
  EXPECT_EQ(shown(block_on(w->write_scratch_file("deeper/b.txt", "x"))), "c:/proj/s/deeper/b.txt");
  // A Windows platform in the review context makes a rooted answer case-insensitive too.
  auto plat = scripted("plat", {.review = {.shell_platform = "Windows"}, .scratch_path = "/Temp/S/A.TXT"});
  auto pc = composite_of({mount("plat", plat)});
  EXPECT_EQ(shown(block_on(pc->write_scratch_file("a.txt", "x"))), "/Temp/S/A.TXT");
  EXPECT_TRUE(pc->scratch_routes_snapshot()->at("plat").case_insensitive);

  CompositeProviderTesting::poison(*c, CompositeProviderTesting::Registry::scratch);
  ws->script.scratch_path = "/tmp/s/c.txt";
  EXPECT_EQ(shown(block_on(c->write_scratch_file("c.txt", "x"))),
            "environment provider failed: poisoned lock: another task failed inside");
}

TEST(CompositeCommands, RoutesCommandsAndProcesses) {
  auto ws = scripted("ws", {.started_ids = {"process_3"}});
  ws->files() = std::move(ws->files()).with_shell_output("make", {.stdout = "built"});
  auto docs = scripted("docs");
  auto data = scripted("data", {.offers_processes = false});
  auto c = composite_of({mount("ws", ws, Mode::read_write, true), mount("docs", docs, Mode::read_only),
                         mount("data", data)});

  EXPECT_EQ(block_on(c->run_shell({.command = "make", .timeout_seconds = 3, .cwd = "/environment/ws/src"}))->stdout,
            "built");
  EXPECT_EQ(ws->last_shell()->cwd, "src");
  EXPECT_EQ(ws->last_shell()->timeout_seconds, 3u);
  ASSERT_TRUE(block_on(c->run_shell({.command = "make"})).has_value());
  EXPECT_FALSE(ws->last_shell()->cwd.has_value());
  ASSERT_TRUE(block_on(c->run_program({.program = "make", .cwd = "/environment/ws"})).has_value());
  EXPECT_EQ(ws->last_program()->cwd, ".");
  EXPECT_EQ(block_on(c->run_shell({.command = "make", .cwd = "/environment/docs"})).error(),
            Error::access_denied("run shell denied for read-only environment mount: docs"));
  EXPECT_EQ(block_on(c->run_program({.program = "make", .cwd = "/environment/docs/x"})).error(),
            Error::access_denied("run program denied for read-only environment mount: docs"));
  EXPECT_EQ(block_on(c->run_shell({.command = "make", .cwd = "/environment"})).error(),
            Error::invalid_request("shell cwd cannot be the environment mount root"));

  auto started = block_on(c->start_process({.command = "serve", .cwd = "/environment/ws/app"})).value();
  EXPECT_EQ(started.process_id, "ws:process_3");
  EXPECT_EQ(started.metadata.at("cwd"), "/environment/ws/app");
  auto killed = block_on(c->kill_process("ws:process_3")).value();
  EXPECT_EQ(ws->last_process_id(), "process_3");
  EXPECT_EQ(killed.process_id, "ws:process_3");
  EXPECT_EQ(killed.status, ShellProcessStatus::killed);
  auto second = block_on(c->start_program({.program = "npm", .args = {"start"}})).value();
  EXPECT_EQ(second.process_id, "ws:process_2");
  EXPECT_EQ(block_on(c->wait_process("process_2", 0))->process_id, "ws:process_2");
  EXPECT_EQ(block_on(c->start_process({.command = "x", .cwd = "/environment/data"})).error(),
            Error::invalid_request("environment mount does not support background processes: data"));
  EXPECT_EQ(block_on(c->start_process({.command = "x", .cwd = "/environment/docs"})).error(),
            Error::access_denied("start process denied for read-only environment mount: docs"));

  // A process of a read-only mount can be waited for, not changed.
  ASSERT_TRUE(docs->files().start_process_now({.command = "tail -f log"}).has_value());
  EXPECT_EQ(block_on(c->wait_process("docs:process_1", 1))->process_id, "docs:process_1");
  EXPECT_EQ(block_on(c->kill_process("docs:process_1")).error(),
            Error::access_denied("kill process denied for read-only environment mount: docs"));
  EXPECT_EQ(block_on(c->input_process("docs:process_1", "y", false)).error(),
            Error::access_denied("input process denied for read-only environment mount: docs"));
  EXPECT_EQ(block_on(c->signal_process("docs:process_1", 2)).error(),
            Error::access_denied("signal process denied for read-only environment mount: docs"));
  EXPECT_EQ(block_on(c->wait_process("data:process_1", 0)).error(),
            Error::invalid_request("environment mount does not support background processes: data"));
  EXPECT_EQ(block_on(c->wait_process("nope:process_1", 0)).error(),
            Error::not_found("environment mount: nope"));

  Strings ids;
  const auto listed = block_on(c->list_processes()).value();
  for (const auto& s : listed) ids.push_back(s.process_id);
  EXPECT_EQ(ids, (Strings{"ws:process_3", "ws:process_2", "docs:process_1"}));
  docs->script.errors.emplace("list_processes", Error::provider_failed("docs down"));
  EXPECT_EQ(block_on(c->list_processes()).error(), Error::provider_failed("docs down"));

  EXPECT_EQ(c->process_shell_provider(c).get(), c.get());
  auto quiet = composite_of({mount("data", data)});
  EXPECT_EQ(quiet->process_shell_provider(quiet), nullptr);
  EXPECT_EQ(block_on(quiet->run_shell({.command = "make"})).error(),
            Error::invalid_request("no default shell-capable environment mount is available"));
  EXPECT_EQ(block_on(quiet->kill_process("process_1")).error(),
            Error::invalid_request("no default shell-capable environment mount is available"));
}

TEST(CompositeCommands, LocalProcessEndToEnd) {
  const fs::path dir = fs::temp_directory_path() / ("composite-e2e-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "src");
  fs::create_directories(dir / "home");
  // Login shells read the user's profile: an empty home keeps the host's start-up files out.
  testing::ScopedEnv home("HOME", (dir / "home").string());
  EnvironmentPolicy open;
  open.file = {.allowed_paths = {}, .allow_read = true, .allow_write = true};
  open.shell = {.allowed_programs = {}, .allow_shell = true};
  auto local = std::make_shared<LocalEnvironmentProvider>(LocalEnvironmentProvider::create(dir).value().with_policy(open));
  auto memory = std::make_shared<VirtualEnvironmentProvider>(VirtualEnvironmentProvider::create());
  auto c = composite_of({mount("ws", local, Mode::read_write, true), mount("mem", memory)});

  auto started =
      block_on(c->start_process({.command = "pwd > where.txt; exec sleep 30", .cwd = "/environment/ws/src"})).value();
  ASSERT_TRUE(started.process_id.starts_with("ws:process_"));
  const int pid = std::stoi(started.process_id.substr(std::string("ws:process_").size()));
  EXPECT_EQ(started.metadata.at("cwd"), "/environment/ws/src");
  for (int i = 0; i < 200 && !fs::exists(dir / "src" / "where.txt"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string where;
  for (int i = 0; i < 200 && where.empty(); ++i) {
    auto text = block_on(c->read_text("/environment/ws/src/where.txt"));
    if (text) where = *text;
    if (where.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fs::path(where.substr(0, where.size() - 1)), fs::canonical(dir / "src"));

  EXPECT_EQ(block_on(c->start_process({.command = "watch", .cwd = "/environment/mem"}))->process_id, "mem:process_1");
  const auto listed = block_on(c->list_processes()).value();
  ASSERT_EQ(listed.size(), 2u);  // the shell, then the virtual record
  EXPECT_EQ(listed[0].process_id, started.process_id);
  EXPECT_EQ(listed[0].status, ShellProcessStatus::running);
  EXPECT_EQ(listed[1].process_id, "mem:process_1");
  auto killed = block_on(c->kill_process(started.process_id)).value();
  EXPECT_EQ(killed.status, ShellProcessStatus::killed);
  // Reaped: no zombie is left behind.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  c.reset();
  local.reset();
  fs::remove_all(dir);
}

TEST(CompositeContext, MountsBlockAndWrapper) {
  auto workspace = scripted("workspace", {.context = std::optional<std::string>("<environment-context>\n</environment-context>")});
  auto docs = scripted("docs");
  auto c = composite_of({mount("workspace", workspace, Mode::read_write, true), mount("docs", docs, Mode::read_only)});
  const std::string block =
      "<environment-mounts>\n"
      "  <default mount=\"workspace\" root=\"/\" />\n"
      "  <mount id=\"workspace\" root=\"/environment/workspace\" mode=\"read_write\" files=\"read_write\" "
      "command=\"run\" process=\"background\" readiness=\"ready\" />\n"
      "  <mount id=\"docs\" root=\"/environment/docs\" mode=\"read_only\" files=\"read_only\" command=\"none\" "
      "process=\"none\" readiness=\"ready\" />\n"
      "</environment-mounts>";
  EXPECT_EQ(block_on(c->render_environment_context()).value(),
            block +
                "\n<default-environment-context>\n<environment-context>\n</environment-context>\n"
                "</default-environment-context>");
  workspace->script.context = std::optional<std::string>(" \n\t ");
  EXPECT_EQ(block_on(c->render_environment_context()).value(), block);
  workspace->script.context = std::optional<std::string>();
  EXPECT_EQ(block_on(c->render_environment_context()).value(), block);
  workspace->script.errors.emplace("render_environment_context", Error::provider_failed("no context"));
  EXPECT_EQ(block_on(c->render_environment_context()).error(), Error::provider_failed("no context"));

  auto quiet = scripted("quiet", {.offers_processes = false});
  auto q = composite_of({mount("quiet", quiet)});
  EXPECT_NE(q->render_mounts_block().find("command=\"run\" process=\"none\""), std::string::npos);

  // The reviewer sees the shell mount's context plus every mount root.
  auto local_like = scripted("ws", {.review = {.allowed_paths = {"/work", "/environment/docs"},
                                               .default_cwd = "/work",
                                               .shell_platform = "linux",
                                               .shell_executable = "/bin/bash"}});
  auto r = composite_of({mount("ws", local_like, Mode::read_write, true), mount("docs", docs, Mode::read_only)});
  const auto review = r->shell_review_context();
  EXPECT_EQ(review.allowed_paths, (Strings{"/work", "/environment/docs", "/environment/ws"}));
  EXPECT_EQ(review.default_cwd, "/work");
  EXPECT_EQ(review.shell_platform, "linux");
  EXPECT_EQ(review.shell_executable, "/bin/bash");
  const auto no_shell = q->shell_review_context();
  EXPECT_EQ(no_shell.allowed_paths, Strings{"/environment/quiet"});
  EXPECT_FALSE(no_shell.default_cwd.has_value());

  // Candidates: generic ones, then the child's translated and raw forms.
  EXPECT_EQ(r->path_match_candidates("a/../b"), (Strings{"a/../b"}));
  EXPECT_EQ(r->path_match_candidates("/environment"), (Strings{"/environment", "environment"}));
  EXPECT_EQ(r->path_match_candidates("/environment/docs/a\\b"),
            (Strings{"/environment/docs/a/b", "environment/docs/a/b", "a/b"}));
  EXPECT_EQ(r->path_match_candidates("src\\x"), (Strings{"src/x"}));
}

TEST(CompositeLifecycle, MergesAndFanOuts) {
  struct Case {
    std::vector<State> states;
    State want;
  };
  const Case cases[] = {
      {{State::idle, State::running}, State::idle},
      {{State::running, State::preparing}, State::preparing},
      {{State::ready, State::failed, State::preparing}, State::failed},
      {{State::ready, State::ready}, State::ready},
      {{State::ready, State::stopped}, State::stopped},
  };
  for (const auto& k : cases) {
    std::vector<EnvironmentMount> mounts;
    for (std::size_t i = 0; i < k.states.size(); ++i) {
      mounts.push_back(mount("m" + std::to_string(i), scripted("c" + std::to_string(i), {.state = k.states[i]}),
                             Mode::read_write, i == 0));
    }
    auto c = composite_of(std::move(mounts));
    auto merged = block_on(c->inspect_lifecycle()).value();
    EXPECT_EQ(merged.state, k.want);
    EXPECT_EQ(merged.metadata.at("mounts").size(), k.states.size());
  }

  auto unsupported = scripted("u");
  auto stoppable = scripted("s", {.state = State::stopped, .supports_stop = true});
  auto c = composite_of({mount("u", unsupported, Mode::read_write, true), mount("s", stoppable)});
  auto stopped = block_on(c->stop()).value();
  EXPECT_EQ(stopped.provider_id, "composite");
  EXPECT_EQ(stopped.state, State::stopped);
  EXPECT_TRUE(stopped.capabilities.stop);
  EXPECT_FALSE(stopped.capabilities.cleanup_idle);
  EXPECT_EQ(base::Json(to_json(stopped)).dump(),
            R"({"capabilities":{"cleanup_idle":false,"inspect":true,"prepare":true,"stop":true},"metadata":{"mounts":[)"
            R"({"capabilities":{"cleanup_idle":false,"inspect":true,"prepare":true,"stop":false},"provider_id":"u","state":"ready"},)"
            R"({"capabilities":{"cleanup_idle":false,"inspect":true,"prepare":true,"stop":true},"provider_id":"s","state":"stopped"}]},)"
            R"("provider_id":"composite","state":"stopped"})");
  auto all_unsupported = composite_of({mount("a", scripted("a"), Mode::read_write, true), mount("b", scripted("b"))});
  EXPECT_EQ(block_on(all_unsupported->stop()).error().display(),
            "unsupported environment operation: provider composite does not support explicit stop");
  EXPECT_EQ(block_on(all_unsupported->cleanup_idle()).error().display(),
            "unsupported environment operation: provider composite does not support idle cleanup");

  auto first = scripted("first", {.errors = {{"cleanup_idle", Error::provider_failed("busy")}}});
  auto later = scripted("later", {.supports_cleanup_idle = true});
  auto f = composite_of({mount("first", first, Mode::read_write, true), mount("later", later)});
  EXPECT_EQ(block_on(f->cleanup_idle()).error(), Error::provider_failed("busy"));
  EXPECT_EQ(later->calls("cleanup_idle"), 0);
  first->script.errors = {{"prepare", Error::provider_failed("cannot prepare")}};
  EXPECT_EQ(block_on(f->prepare()).error(), Error::provider_failed("cannot prepare"));
  EXPECT_EQ(later->calls("prepare"), 0);
  first->script.errors.clear();
  EXPECT_EQ(block_on(f->prepare())->state, State::ready);
  EXPECT_EQ(later->calls("prepare"), 1);
  EXPECT_EQ(later->calls("inspect_lifecycle"), 1);
}

TEST(CompositeState, Export) {
  auto workspace = scripted("workspace");
  workspace->files() = std::move(workspace->files()).with_file("src/main.rs", "fn main() {}");
  ASSERT_TRUE(workspace->files().start_process_now({.command = "serve"}).has_value());
  auto docs = scripted("docs");
  docs->files() = std::move(docs->files()).with_file("readme.md", "not exported");
  auto c = std::make_shared<CompositeEnvironmentProvider>(
      CompositeEnvironmentProvider::with_id("studio", {mount("workspace", workspace, Mode::read_write, true),
                                                       mount("docs", docs, Mode::read_only)})
          .value());
  const auto state = block_on(c->export_state()).value();
  EXPECT_EQ(
      base::Json(to_json(state)).dump(),
      R"({"files":{"src/main.rs":"fn main() {}"},"metadata":{"mounts":[)"
      R"({"default":true,"default_for_shell":true,"id":"workspace","mode":"read_write","root":"/environment/workspace"},)"
      R"({"default":false,"default_for_shell":false,"id":"docs","mode":"read_only","root":"/environment/docs"}],)"
      R"("provider_kind":"composite"},"processes":[{"command":"serve","metadata":{"execution_mode":"shell",)"
      R"("process_isolation":"unix_process_group"},"process_id":"workspace:process_1","status":"running",)"
      R"("stderr":"","stdout":""}],"provider_id":"studio"})");
  // A failing process listing exports no processes.
  docs->script.errors.emplace("list_processes", Error::provider_failed("down"));
  EXPECT_TRUE(block_on(c->export_state())->processes.empty());
  workspace->script.errors.emplace("export_state", Error::provider_failed("no state"));
  EXPECT_EQ(block_on(c->export_state()).error(), Error::provider_failed("no state"));
}

}  // namespace
}  // namespace quorvantis::environment
