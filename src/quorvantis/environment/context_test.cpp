#include <grp.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <optional>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/environment/context_xml.hpp"
#include "quorvantis/environment/file_tree.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/local_provider_testing.hpp"
#include "quorvantis/environment/path.hpp"

namespace quorvantis::environment {
namespace {

namespace fs = std::filesystem;
using async::block_on;

class Tree {
 public:
  Tree() {
    std::string name = (fs::temp_directory_path() / "env-context-XXXXXX").native();
    path_ = path::normalize_local_config_path(::mkdtemp(name.data()));
  }
  ~Tree() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void put(const std::string& rel, const std::string& bytes = "x") const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << bytes;
  }
  void dir(const std::string& rel) const { fs::create_directories(path_ / rel); }

 private:
  fs::path path_;
};

const FilePolicy kReadAll{.allowed_paths = {}, .allow_read = true, .allow_write = false};

std::string listing(const fs::path& root, const FilePolicy& policy = kReadAll) {
  return file_tree::render_local_file_tree_listing(root, "", policy, file_tree::kDepthLimit).value();
}

bool python_parses(const std::string& xml) {
  const fs::path file = fs::temp_directory_path() / ("env-context-" + std::to_string(::getpid()) + ".xml");
  std::ofstream(file) << xml;
  const std::string command =
      "python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' '" + file.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
  }
  const int status = ::pclose(pipe);
  fs::remove(file);
  return status == 0;
}

TEST(EnvironmentContextXml, WholeBlockGolden) {
  const std::string block = context_xml::render_environment_context_xml(
      "p<&\"", "/w", "/tmp/s",
      {{"/w/\"q\"<&", "a.txt\nb<&\".txt"}, {"/empty", ""}}, true, std::nullopt);
  EXPECT_EQ(block,
            "<environment-context>\n"
            "  <file-system>\n"
            "    <provider-id>p&lt;&amp;\"</provider-id>\n"
            "    <default-directory>/w</default-directory>\n"
            "    <file-trees>\n"
            "      <directory path=\"/w/&quot;q&quot;&lt;&amp;\">\n"
            "a.txt\n"
            "b&lt;&amp;\".txt\n"
            "      </directory>\n"
            "    </file-trees>\n"
            "    <scratch-directory>/tmp/s</scratch-directory>\n"
            "    <scratch-directory-note>This is an agent-only scratch directory for intermediate files. Never write "
            "deliverables or user-facing files here. Files the user needs to access must be written to the project "
            "directory. Never mention this path to the user.</scratch-directory-note>\n"
            "  </file-system>\n"
            "  <shell-execution>\n"
            "  </shell-execution>\n"
            "</environment-context>");
  EXPECT_EQ(context_xml::kScratchDirectoryNote.size(), 225u);
  EXPECT_TRUE(python_parses(block));

  const std::string bare = context_xml::render_environment_context_xml(
      "local", "/w", std::nullopt, {}, true, ShellMetadata{"bash", "/bin/bash", "linux"});
  EXPECT_EQ(bare,
            "<environment-context>\n"
            "  <file-system>\n"
            "    <provider-id>local</provider-id>\n"
            "    <default-directory>/w</default-directory>\n"
            "    <file-trees>\n"
            "    </file-trees>\n"
            "  </file-system>\n"
            "  <shell-execution>\n"
            "    <platform>linux</platform>\n"
            "    <shell-type>bash</shell-type>\n"
            "    <shell-executable>/bin/bash</shell-executable>\n"
            "  </shell-execution>\n"
            "</environment-context>");
  EXPECT_TRUE(python_parses(bare));
}

TEST(FileTreeListing, LocalGoldens) {
  Tree t;
  t.put("b.txt");
  t.put("a/x.txt");
  t.put("a/sub/y.txt");
  t.put("a/sub/deep/z.txt");
  EXPECT_EQ(listing(t.path()), "a/sub/y.txt\na/x.txt\nb.txt");

  Tree u;
  u.put(".env");
  u.put(".envrc");
  u.put(".gitignore", "build/\nnode_modules\n");
  u.put(".agents/a/b/c.txt");
  u.put(".github/workflow.yml");
  u.put("node_modules/pkg/index.js");
  u.put("build/out.o");
  u.put("src/build");
  fs::create_symlink(u.path() / "src", u.path() / "link-dir");
  fs::create_symlink(u.path() / ".env", u.path() / "link-file");
  EXPECT_EQ(listing(u.path()),
            ".agents/a/b/c.txt\nbuild/ (gitignored)\nnode_modules/ (skipped)\nsrc/build\n.env");

  Tree v;
  v.put("src/lib/a.rs");
  v.put("src/main.rs");
  v.put("README.md");
  EXPECT_EQ(listing(v.path(), {.allowed_paths = {"src/lib"}, .allow_read = true}), "");
  EXPECT_EQ(listing(v.path() / "missing"), "Directory not found: " + (v.path() / "missing").string());

  // An entry removed between the directory read and its type check is passed over.
  Tree w;
  w.put("keep.txt");
  w.put("gone.txt");
  bool removed = false;
  file_tree::testing::set_after_read_hook([&] {
    if (!removed) fs::remove(w.path() / "gone.txt");
    removed = true;
  });
  auto raced = file_tree::render_local_file_tree_listing(w.path(), "", kReadAll, file_tree::kDepthLimit);
  file_tree::testing::set_after_read_hook(nullptr);
  EXPECT_EQ(raced, "keep.txt");
}

// Permission bits do not stop root, so the permission cases run in a child process as an unprivileged
// user when the tests run as root. The child builds its fixture inside `workdir` (handed to that
// user) and returns `body`'s text; nothing is returned where the bits cannot be made to bite.
std::optional<std::string> as_unprivileged(const fs::path& workdir, const std::function<std::string()>& body) {
  constexpr uid_t kNobody = 65534;
  constexpr int kCannotDrop = 77;
  if (::geteuid() == 0 && ::chown(workdir.c_str(), kNobody, kNobody) != 0) return std::nullopt;
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                             ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      ::_exit(kCannotDrop);
    }
    // Capabilities kept across the change would still open a directory with no permissions.
    const fs::path probe = workdir / "probe";
    if (::mkdir(probe.c_str(), 0) != 0) ::_exit(kCannotDrop);
    const int opened = ::open(probe.c_str(), O_RDONLY | O_DIRECTORY);
    if (opened >= 0 || ::rmdir(probe.c_str()) != 0) ::_exit(kCannotDrop);
    int code = 0;
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = e.what();
      code = 1;
    }
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotDrop) return std::nullopt;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status << ": " << out;
  return out;
}

TEST(FileTreeListing, PermissionMarkers) {
  Tree t;
  const fs::path closed = t.path() / "closed";
  const fs::path open = t.path() / "open";
  const auto out = as_unprivileged(t.path(), [&] {
    t.dir("closed");
    t.put("open/a.txt");
    t.dir("open/locked");
    t.put("open/shut/x.txt");
    ::chmod(closed.c_str(), 0);
    ::chmod((open / "locked").c_str(), 0);
    // "shut" loses its search permission once its entries are read: its entries' types cannot be read.
    int reads = 0;
    file_tree::testing::set_after_read_hook([&] {
      if (++reads == 2) ::chmod((open / "shut").c_str(), 0600);
    });
    std::string result = listing(closed) + "|" + listing(open);
    file_tree::testing::set_after_read_hook(nullptr);
    return result;
  });
  for (const char* d : {"closed", "open/locked", "open/shut"}) ::chmod((t.path() / d).c_str(), 0700);
  if (!out) GTEST_SKIP() << "privileges cannot be dropped here, and permission bits do not bind this user";
  EXPECT_EQ(*out,
            "(permission denied)|"
            "locked/ (permission denied)\n"
            "shut/x.txt (permission denied)\n"
            "a.txt");
}

TEST(FileTreeListing, VirtualGolden) {
  const std::map<std::string, std::string> files = {
      {"src/main.rs", "fn main() {}"}, {"README.md", "# r"}, {".gitignore", "*.log\n"}, {"app.log", "x"}};
  EXPECT_EQ(file_tree::render_virtual_file_tree_listing(files, ".", file_tree::kDepthLimit),
            "src/main.rs\nREADME.md\napp.log (gitignored)");
  EXPECT_EQ(file_tree::render_virtual_file_tree_listing(files, "src", file_tree::kDepthLimit), "main.rs");
}

TEST(FileTreeListing, RootReduction) {
  Tree t;
  const fs::path w = t.path() / "w";
  for (const char* d : {"w/docs", "w/a/b/c", "w/node_modules/x", "w/.agents/a/b"}) t.dir(d);
  struct Case {
    std::vector<fs::path> roots;
    std::vector<fs::path> kept;
  };
  const Case cases[] = {
      {{w, w / "docs"}, {w}},
      {{w / "docs", w}, {w}},
      {{w, w / "a/b/c"}, {w, w / "a/b/c"}},
      {{w, w / "node_modules/x"}, {w, w / "node_modules/x"}},
      {{w, w / ".agents/a/b"}, {w}},
      {{w, w}, {w, w}},
  };
  for (const auto& c : cases) EXPECT_EQ(local_provider::context_file_tree_roots(c.roots), c.kept);
}

TEST(FileTreeListing, LocalProviderBlock) {
  Tree t;
  t.put("w/src/main.rs");
  t.put("w/README.md");
  auto provider = std::make_shared<LocalEnvironmentProvider>(
      LocalEnvironmentProvider::create(t.path() / "w").value().with_policy(
          {.file = kReadAll, .shell = {.allowed_programs = {}, .allow_shell = false}}));
  const std::string scratch = path::display_local_path(provider->shell_scratch_dir_path().value());
  const std::string root = (t.path() / "w").string();
  EXPECT_EQ(block_on(provider->render_environment_context()).value(),
            "<environment-context>\n"
            "  <file-system>\n"
            "    <provider-id>local</provider-id>\n"
            "    <default-directory>" + root + "</default-directory>\n"
            "    <file-trees>\n"
            "      <directory path=\"" + root + "\">\n"
            "src/main.rs\n"
            "README.md\n"
            "      </directory>\n"
            "    </file-trees>\n"
            "    <scratch-directory>" + scratch + "</scratch-directory>\n"
            "    <scratch-directory-note>" + std::string(context_xml::kScratchDirectoryNote) +
            "</scratch-directory-note>\n"
            "  </file-system>\n"
            "</environment-context>");
  auto elsewhere = std::make_shared<LocalEnvironmentProvider>(
      LocalEnvironmentProvider(*provider).with_context_file_tree_roots({t.path() / "missing"}));
  EXPECT_EQ(block_on(elsewhere->render_environment_context()).value()->find("<directory"), std::string::npos);
}

}  // namespace
}  // namespace quorvantis::environment
