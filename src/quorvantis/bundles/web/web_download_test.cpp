#include "quorvantis/bundles/web/web_download.hpp"

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/tool_call_testing.hpp"
#include "quorvantis/bundles/web/web_media_class.hpp"
#include "quorvantis/bundles/web/web_testing.hpp"
#include "quorvantis/transport/http_stub_testing.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;
using transport::testing::stub;

constexpr std::string_view kInvalidSaveDir =
    "invalid save_dir. Use a simple relative directory path without '.', '..', empty path segments, or absolute path "
    "separators.";

std::string download_binary_refusal(std::string_view url) {
  return fmt::format("binary download is not supported by the current text-only EnvironmentProvider for {}. Use "
                     "fetch for inline media when possible, configure a binary resource EnvironmentProvider "
                     "extension, or use a different tool/provider that can write binary files.",
                     url);
}

// A local provider over a fresh workspace, and download calls against it.
struct DownloadWorkspace {
  base::testing::ScratchDir root{"download"};
  std::shared_ptr<environment::LocalEnvironmentProvider> provider = testing::writable_local_provider(root.path());

  tools::ToolOutcome call(Json urls, std::string save_dir = "saved", bool with_environment = true) const {
    tools::ToolContext context = testing::web_test_context();
    if (with_environment) context.dependencies.insert(EnvironmentHandle{provider});
    return async::block_on(download_tool()->call(std::move(context), Json{{"urls", urls}, {"save_dir", save_dir}}));
  }
  std::string file(const std::string& path) const {
    std::ifstream in(root.path() / path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(DownloadNames, ExtensionsAndContentTypes) {
  const std::pair<std::string_view, std::optional<std::string>> extensions[] = {
      {"https://e.com/data.JSON?x=a.b#y.c", "json"},
      {"https://e.com/archive.tar-gz", std::nullopt},
      {"https://e.com/a.abcdefghijklm", std::nullopt},
      {"https://e.com/a.abcdefghijkl", "abcdefghijkl"},
      {"https://example.org", "org"},
      {"a.", std::nullopt},
      {"no-dot", std::nullopt},
  };
  for (const auto& [text, expected] : extensions) EXPECT_EQ(filename_extension(text), expected) << text;

  EXPECT_EQ(extension_for_content_type(std::string("text/markdown; charset=utf-8")), "md");
  EXPECT_EQ(extension_for_content_type(std::string(" Video/QuickTime ")), "mov");
  EXPECT_EQ(extension_for_content_type(std::string("application/x-unlisted")), std::nullopt);
  EXPECT_EQ(extension_for_content_type(std::nullopt), std::nullopt);

  const std::pair<std::string_view, std::string_view> types[] = {
      {"txt", "text/plain"},        {"md", "text/markdown"},
      {"html", "text/html"},        {"htm", "text/html"},
      {"json", "application/json"}, {"pdf", "application/pdf"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},       {"mp4", "video/mp4"},
      {"webm", "video/webm"},       {"mov", "video/quicktime"},
      {"m4v", "video/x-m4v"},       {"avi", "video/x-msvideo"},
      {"mkv", "video/x-matroska"},  {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},         {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},         {"aac", "audio/aac"},
      {"flac", "audio/flac"},       {"opus", "audio/opus"},
  };
  for (const auto& [extension, type] : types) {
    EXPECT_EQ(content_type_from_extension(fmt::format("https://e.com/f.{}?q", extension)), type) << extension;
  }
  EXPECT_EQ(content_type_from_extension("https://e.com/f.xml"), std::nullopt);
  EXPECT_EQ(content_type_from_extension("https://e.com/f"), std::nullopt);
}

TEST(DownloadNames, SafeDownloadPath) {
  EXPECT_EQ(safe_download_path("", "f.txt").value(), "f.txt");
  EXPECT_EQ(safe_download_path("/", "f.txt").value(), "f.txt");
  EXPECT_EQ(safe_download_path("a\\b\\", "f.txt").value(), "a/b/f.txt");
  EXPECT_EQ(safe_download_path("/abs/dir/", "f.txt").value(), "abs/dir/f.txt");
  for (const std::string_view bad : {"a//b", "./a", "a/..", "a\\.\\b"}) {
    const auto refused = safe_download_path(bad, "f.txt");
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().kind(), tools::ToolError::Kind::feedback);
    EXPECT_EQ(refused.error().message(), kInvalidSaveDir);
  }
}

TEST(DownloadTool, EmptyListAndMissingEnvironment) {
  DownloadWorkspace workspace;
  stub().reset();
  const auto empty = workspace.call(Json::array(), "some/dir");
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_EQ(empty->value, (Json{{"success", true}, {"save_dir", "some/dir"}, {"downloads", Json::array()}}));
  EXPECT_TRUE(stub().requests().empty());

  const auto missing = workspace.call(Json::array(), "", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), tools::ToolError::Kind::user_error);
  EXPECT_EQ(missing.error().message(), "EnvironmentHandle host capability is missing from ToolContext");
}

TEST(DownloadTool, SavesTextUnderGeneratedNames) {
  DownloadWorkspace workspace;
  const std::string body = "héllo\nwörld\n";
  testing::web_script("/notes", body, "text/plain; charset=utf-8");
  testing::web_script("/readme", "# Title", "text/markdown; charset=utf-8");
  stub().script("/report.csv", Json::array({{{"status", 302},
                                             {"headers", Json::array({Json::array({"Location", "/moved.md"})})},
                                             {"body", ""}}}));
  testing::web_script("/moved.md", "a,b\n", "text/markdown");
  const auto result =
      workspace.call(Json::array({stub().url("/notes"), stub().url("/readme"), stub().url("/report.csv")}), "a\\b\\");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->value["success"], true);
  EXPECT_EQ(result->value["save_dir"], "a\\b\\");
  const Json& downloads = result->value["downloads"];
  ASSERT_EQ(downloads.size(), 3u);

  const Json& text = downloads[0];
  const std::string path = text["path"];
  EXPECT_TRUE(std::regex_match(path, std::regex("a/b/download-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                "[0-9a-f]{12}\\.txt")))
      << path;
  EXPECT_EQ(workspace.file(path), body);
  EXPECT_EQ(text["byte_size"], body.size());
  EXPECT_EQ(text, (Json{{"success", true},
                        {"url", stub().url("/notes")},
                        {"final_url", stub().url("/notes")},
                        {"path", path},
                        {"content_type", "text/plain; charset=utf-8"},
                        {"byte_size", body.size()},
                        {"text", true}}));

  EXPECT_TRUE(downloads[1]["path"].get<std::string>().ends_with(".md"));
  EXPECT_NE(downloads[1]["path"], downloads[0]["path"]);

  const Json& redirected = downloads[2];
  EXPECT_EQ(redirected["url"], stub().url("/report.csv"));
  EXPECT_EQ(redirected["final_url"], stub().url("/moved.md"));
  EXPECT_TRUE(redirected["path"].get<std::string>().ends_with(".csv"));
  EXPECT_EQ(workspace.file(redirected["path"]), "a,b\n");
}

TEST(DownloadTool, TextIsNeverSavedUnderAProgramsExtension) {
  DownloadWorkspace workspace;
  struct Case {
    std::string path;
    std::optional<std::string_view> content_type;
    std::string_view extension;
  };
  const Case cases[] = {
      // A program's extension gives way to the content type's, else to txt.
      {"/setup.exe", "text/plain", "txt"},
      {"/page.EXE?x=1", "text/html; charset=utf-8", "html"},
      {"/run.bat", std::nullopt, "txt"},
      {"/launch.cmd", "application/json", "json"},
      {"/script.vbs", "application/x-unlisted", "txt"},
      {"/tool.jar", "text/xml", "xml"},
      // Source texts keep their own extension.
      {"/app.js", "text/javascript", "js"},
      {"/install.sh", "text/plain", "sh"},
      {"/notes.md", "text/plain", "md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::web_script(c.path.substr(0, c.path.find('?')), "echo hello\r\n", c.content_type);
    const auto result = workspace.call(Json::array({stub().url(c.path)}), "");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    const std::string path = result->value["downloads"][0]["path"];
    EXPECT_EQ(std::filesystem::path(path).extension().string(), fmt::format(".{}", c.extension));
    EXPECT_EQ(workspace.file(path), "echo hello\r\n");
  }
}

TEST(DownloadTool, BinaryRefusalByTypeAndBytes) {
  DownloadWorkspace workspace;
  std::string nul_early = "ab";
  nul_early.push_back('\0');
  nul_early += "cd";
  std::string control_late(300, 'x');
  control_late += "\x01 tail";
  struct Case {
    std::string path;
    std::string body;
    std::optional<std::string_view> content_type;
    bool saved;
  };
  const Case cases[] = {
      {"/nul-octet", nul_early, "application/octet-stream", false},
      {"/nul-text", nul_early, "text/plain", true},
      {"/nul-untyped", nul_early, std::nullopt, true},
      {"/c1-octet", "ab\xC2\x85", "application/octet-stream", false},
      {"/late-octet", control_late, "application/octet-stream", true},
      {"/invalid-text", "ok \xFF\xFE", "text/plain", false},
  };
  for (const auto& c : cases) {
    testing::web_script(c.path, c.body, c.content_type);
    const auto result = workspace.call(Json::array({stub().url(c.path)}), "");
    if (c.saved) {
      ASSERT_TRUE(result.has_value()) << c.path << ": " << result.error().display();
      const Json& entry = result->value["downloads"][0];
      EXPECT_EQ(workspace.file(entry["path"]), c.body) << c.path;
      EXPECT_EQ(entry["content_type"], c.content_type ? Json(*c.content_type) : Json()) << c.path;
    } else {
      ASSERT_FALSE(result.has_value()) << c.path;
      EXPECT_EQ(result.error().kind(), tools::ToolError::Kind::feedback);
      EXPECT_EQ(result.error().message(), download_binary_refusal(stub().url(c.path))) << c.path;
    }
  }
}

TEST(DownloadTool, FailuresEndTheCallAndKeepEarlierFiles) {
  DownloadWorkspace workspace;
  // 11 × 953251 = 10485761 bytes, streamed without a declared length.
  stub().script("/too-big",
                Json::array({{{"status", 200}, {"repeat", {{"data", std::string(953251, 'x')}, {"count", 11}}}}}));
  const auto big = workspace.call(Json::array({stub().url("/too-big")}));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(),
            "response exceeds configured 10485760 byte limit. Use a narrower request, head_only=true, download, or a "
            "tool with larger streaming/storage support.");

  testing::web_script("/first.txt", "first", "text/plain");
  testing::web_script("/missing", "gone", "text/plain", 404);
  const auto result = workspace.call(Json::array({stub().url("/first.txt"), stub().url("/missing")}), "kept");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), tools::ToolError::Kind::feedback);
  EXPECT_EQ(result.error().message(),
            fmt::format("HTTP 404 returned for {}. Verify the URL, authentication, and whether the resource exists "
                        "before retrying.",
                        stub().url("/missing")));
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(workspace.root.path() / "kept")) {
    kept.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with("download-") && kept[0].ends_with(".txt"));
  EXPECT_EQ(workspace.file("kept/" + kept[0]), "first");
}

}  // namespace
}  // namespace quorvantis::bundles
