#include "quorvantis/bundles/view.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/media.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/path.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"
#include "quorvantis/media/codecs.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;
using environment::testing::ScriptedEnvironmentProvider;
using tools::ToolError;

std::string view_numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += fmt::format("line {}\n", i);
  return text;
}

// Calls `view` the way the registry does for a strict tool granted the environment, with the
// media dependencies inserted the way the agent's hook inserts them.
struct ViewCall {
  explicit ViewCall(std::shared_ptr<environment::EnvironmentProvider> provider) : provider(std::move(provider)) {}
  std::shared_ptr<environment::EnvironmentProvider> provider;
  context::ToolConfig tool_config{};
  std::optional<HostMediaCapabilities> capabilities{};

  tools::ToolOutcome operator()(Json arguments) const {
    context::AgentContext context;
    context.tool_config = tool_config;
    attach_environment(context, provider);
    tools::ToolContext tool_context;
    tool_context.dependencies =
        context::strict_tool_dependency_store(context, {std::string(kEnvironmentCapability)}, false);
    if (capabilities) tool_context.dependencies.insert(*capabilities);
    return async::block_on(view_tool()->call(std::move(tool_context), std::move(arguments)));
  }
};

std::shared_ptr<ScriptedEnvironmentProvider> view_scripted_files(const std::map<std::string, std::string>& files) {
  auto provider = std::make_shared<ScriptedEnvironmentProvider>("scripted", ScriptedEnvironmentProvider::Script{});
  for (const auto& [path, text] : files) {
    if (path.ends_with('/')) {
      EXPECT_TRUE(provider->files().create_dir_now(path, true).has_value());
    } else {
      EXPECT_TRUE(provider->files().write_text_now(path, text).has_value());
    }
  }
  return provider;
}

// Only the segment and reading parameters of a paged read, for the paging table.
Json view_paging_of(const TextSelection& selection) {
  if (!selection.paged_read) return nullptr;
  const Json& metadata = (*selection.paged_read)["metadata"];
  return Json{{"segment", metadata["current_segment"]},
              {"parameters", metadata["reading_parameters"]},
              {"truncation", metadata["truncation_info"]},
              {"total_lines", metadata["total_lines"]}};
}

Json view_segment(std::uint64_t start, std::uint64_t end, std::uint64_t shown, bool more) {
  return {{"start_line", start}, {"end_line", end}, {"lines_to_show", shown}, {"has_more_content", more}};
}

TEST(ViewTextSelection, PagingTable) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::uint64_t> offset;
    std::uint64_t line_limit = 300;
    std::uint64_t max_line_length = 2000;
    std::uint64_t max_content_chars = 60000;
    std::string page;
    Json paging;  // null: the page alone
  };
  const std::string ten = view_numbered_lines(10);
  const std::string five_hundred = view_numbered_lines(500);
  const auto not_truncated = [](std::uint64_t max_line_length) {
    return Json{{"lines_truncated", false}, {"content_truncated", false}, {"max_line_length", max_line_length}};
  };
  const std::vector<Case> cases = {
      {"ten lines", ten, std::nullopt, 300, 2000, 60000, ten, nullptr},
      {"explicit offset 0", ten, 0, 300, 2000, 60000, ten, nullptr},
      {"offset 2", ten, 2, 300, 2000, 60000, ten.substr(ten.find("line 3")),
       {{"segment", view_segment(3, 10, 8, false)},
        {"parameters", {{"line_offset", 2}, {"line_limit", 300}}},
        {"truncation", not_truncated(2000)},
        {"total_lines", 10}}},
      {"five hundred lines", five_hundred, std::nullopt, 300, 2000, 60000,
       five_hundred.substr(0, five_hundred.find("line 301")),
       {{"segment", view_segment(1, 300, 300, true)},
        {"parameters", {{"line_offset", nullptr}, {"line_limit", 300}}},
        {"truncation", not_truncated(2000)},
        {"total_lines", 500}}},
      {"offset past the end", ten, 15, 300, 2000, 60000, "",
       {{"segment", view_segment(16, 16, 0, false)},
        {"parameters", {{"line_offset", 15}, {"line_limit", 300}}},
        {"truncation", not_truncated(2000)},
        {"total_lines", 10}}},
      {"empty file", "", std::nullopt, 300, 2000, 60000, "", nullptr},
      {"two lines with feed", "a\nb\n", 1, 300, 2000, 60000, "b\n",
       {{"segment", view_segment(2, 2, 1, false)},
        {"parameters", {{"line_offset", 1}, {"line_limit", 300}}},
        {"truncation", not_truncated(2000)},
        {"total_lines", 2}}},
      {"two lines without feed", "a\nb", 1, 300, 2000, 60000, "b",
       {{"segment", view_segment(2, 2, 1, false)},
        {"parameters", {{"line_offset", 1}, {"line_limit", 300}}},
        {"truncation", not_truncated(2000)},
        {"total_lines", 2}}},
      // "abcd\n" is five characters with its feed: over a limit of 4.
      {"cut last line", "xy\nabcd\n", std::nullopt, 300, 4, 60000, "xy\nabcd... (line truncated)\n",
       {{"segment", view_segment(1, 2, 2, false)},
        {"parameters", {{"line_offset", nullptr}, {"line_limit", 300}}},
        {"truncation", {{"lines_truncated", true}, {"content_truncated", false}, {"max_line_length", 4}}},
        {"total_lines", 2}}},
      {"cut last line without feed", "\xc3\xa9\xc3\xa9\xc3\xa9", std::nullopt, 300, 2, 60000,
       "\xc3\xa9\xc3\xa9... (line truncated)\n",
       {{"segment", view_segment(1, 1, 1, false)},
        {"parameters", {{"line_offset", nullptr}, {"line_limit", 300}}},
        {"truncation", {{"lines_truncated", true}, {"content_truncated", false}, {"max_line_length", 2}}},
        {"total_lines", 1}}},
      {"cut page keeps the window", ten, std::nullopt, 3, 2000, 10, "line 1\nlin\n... (content truncated)",
       {{"segment", view_segment(1, 3, 3, true)},
        {"parameters", {{"line_offset", nullptr}, {"line_limit", 3}}},
        {"truncation", {{"lines_truncated", false}, {"content_truncated", true}, {"max_line_length", 2000}}},
        {"total_lines", 10}}},
      {"CRLF kept", "a\r\nb\r\n", std::nullopt, 300, 2000, 60000, "a\r\nb\r\n", nullptr},
  };
  for (const auto& c : cases) {
    const auto selection = select_text_lines("dir/file.txt", c.text, c.text.size(), c.offset, c.line_limit,
                                             c.max_line_length, c.max_content_chars);
    EXPECT_EQ(selection.page, c.page) << c.name;
    EXPECT_EQ(view_paging_of(selection), c.paging) << c.name;
    if (selection.paged_read) {
      EXPECT_EQ((*selection.paged_read)["content"], c.page) << c.name;
    }
  }
}

TEST(ViewTextSelection, GoldenPagedReads) {
  const std::string text = "first\nsecond line\n\xe2\x82\xac\n";
  const auto offset = select_text_lines("a/b\\notes.md", text, 99, 1, 300, 2000, 60000);
  EXPECT_EQ(TextSelection::into_tool_result(offset).value.dump(),
            R"({"content":"second line\n€\n","metadata":{"current_segment":{"end_line":3,"has_more_content":false,)"
            R"("lines_to_show":2,"start_line":2},"file_path":"notes.md","file_size_bytes":99,)"
            R"("reading_parameters":{"line_limit":300,"line_offset":1},"total_characters":20,"total_lines":3,)"
            R"("truncation_info":{"content_truncated":false,"lines_truncated":false,"max_line_length":2000}},)"
            R"("system":"Increase the line_limit and max_line_length if you need more context."})");
  const auto cut = select_text_lines("plain.txt", text, 24, std::nullopt, 1, 3, 60000);
  EXPECT_EQ(TextSelection::into_tool_result(cut).value.dump(),
            R"({"content":"fir... (line truncated)\n","metadata":{"current_segment":{"end_line":1,)"
            R"("has_more_content":true,"lines_to_show":1,"start_line":1},"file_path":"plain.txt",)"
            R"("file_size_bytes":24,"reading_parameters":{"line_limit":1,"line_offset":null},)"
            R"("total_characters":20,"total_lines":3,"truncation_info":{"content_truncated":false,)"
            R"("lines_truncated":true,"max_line_length":3}},)"
            R"("system":"Increase the line_limit and max_line_length if you need more context."})");
  const auto whole = TextSelection::into_tool_result(select_text_lines("x", text, 24, 0, 300, 2000, 60000));
  EXPECT_EQ(whole.value, text);
  EXPECT_TRUE(whole.metadata.empty() && whole.private_metadata.empty() && !whole.app_value);
}

TEST(ViewTool, FeedbackTexts) {
  std::string binary_at_8191(8192, 'a');
  binary_at_8191[8191] = '\0';
  std::string binary_at_8192(8193, 'a');
  binary_at_8192[8192] = '\0';
  const auto provider = view_scripted_files({{"docs/", ""},
                                        {"r.PDF", "%PDF"},
                                        {"s.docx", "PK"},
                                        {"b.txt", binary_at_8191},
                                        {"late.txt", binary_at_8192}});
  const ViewCall view{provider};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gone.txt", "file not found: gone.txt. Verify the path with ls/glob, then call view with an existing file path."},
      {"docs", "path is a directory, not a file: docs. Use ls to list directory entries, then call view on a specific "
               "file."},
      {"r.PDF", "PDF files are not parsed by view: r.PDF. Use pdf_convert for provider-scoped PDF conversion."},
      {"s.docx", "Office and EPUB files are not parsed by view: s.docx. Use office_to_markdown for provider-scoped "
                 "conversion."},
      {"b.txt", "b.txt appears to be a binary file. Use an appropriate file-specific tool instead: pdf_convert for "
                "PDFs, office_to_markdown for Office/EPUB documents, media understanding for images/audio/video, or "
                "shell tools such as xxd for hex inspection."},
  };
  for (const auto& [path, message] : cases) {
    const auto result = view({{"file_path", path}});
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error().kind(), ToolError::Kind::feedback) << path;
    EXPECT_EQ(result.error().message(), message) << path;
  }
  const auto late = view({{"path", "late.txt"}, {"line_limit", 1}, {"max_line_length", 5}});
  ASSERT_TRUE(late.has_value()) << late.error().display();
  EXPECT_EQ(late->value["content"], "aaaaa... (line truncated)\n");
}

TEST(ViewTool, SizeLimitIsCheckedBeforeTheWholeRead) {
  const std::uint64_t limit = context::ToolConfig{}.view_max_text_file_size;
  const auto provider = view_scripted_files({{"exact.txt", std::string(limit, 'a')}, {"over.txt", std::string(limit + 1, 'a')}});
  const ViewCall view{provider};
  const auto exact = view({{"file_path", "exact.txt"}, {"line_limit", 1}, {"max_line_length", 1}});
  ASSERT_TRUE(exact.has_value()) << exact.error().display();
  EXPECT_EQ(exact->value["metadata"]["file_size_bytes"], limit);

  const int reads_before = provider->calls("read_text");
  const auto over = view({{"file_path", "over.txt"}});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), ToolError::Kind::feedback);
  EXPECT_EQ(over.error().message(),
            "file is too large to inspect safely (10.00 MB). Maximum supported text view size is 10.00 MB. Use shell "
            "tools such as head, tail, or sed -n to read portions of this file, or narrow the request if a "
            "range-capable tool is available.");
  EXPECT_EQ(provider->calls("read_text"), reads_before);
  EXPECT_EQ(provider->call_log().back(),
            (ScriptedEnvironmentProvider::Call{"read_bytes", {"over.txt", "0", "8192"}}));
}

TEST(ViewTool, RelaxedLimits) {
  std::string long_lines;
  for (int i = 0; i < 400; ++i) long_lines += std::string(3000, 'x') + "\n";
  const auto provider = view_scripted_files({{"skills/demo/SKILL.md", long_lines}, {"notes.md", long_lines}});
  ViewCall view{provider};
  view.tool_config.register_view_relaxed_text_patterns("skills", {"skills/**/SKILL.md"});

  struct Case {
    std::string path;
    std::uint64_t line_limit;
    std::uint64_t max_line_length;
    std::uint64_t limit_in_effect;
    std::uint64_t length_in_effect;
  };
  const std::vector<Case> cases = {
      {"skills/demo/SKILL.md", 300, 2000, 5000, 20000},
      {"skills/demo/SKILL.md", 299, 1999, 299, 1999},
      {"notes.md", 300, 2000, 300, 2000},
  };
  for (const auto& c : cases) {
    const auto result = view({{"file_path", c.path}, {"line_limit", c.line_limit}, {"max_line_length", c.max_line_length}});
    ASSERT_TRUE(result.has_value()) << c.path;
    if (c.limit_in_effect == 5000) {
      // The window holds all 400 lines; only the page is cut, at the relaxed page limit.
      EXPECT_EQ(result->value["metadata"]["current_segment"]["lines_to_show"], 400) << c.path;
    }
    EXPECT_EQ(result->value["metadata"]["reading_parameters"]["line_limit"], c.limit_in_effect) << c.path;
    EXPECT_EQ(result->value["metadata"]["truncation_info"]["max_line_length"], c.length_in_effect) << c.path;
  }

  ViewCall plain{provider};
  const int before = provider->calls("path_match_candidates");
  ASSERT_TRUE(plain({{"file_path", "notes.md"}}).has_value());
  EXPECT_EQ(provider->calls("path_match_candidates"), before);

  ViewCall bad{provider};
  bad.tool_config.view_relaxed_text_patterns = {"re:(unclosed"};
  const auto refused = bad({{"file_path", "notes.md"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ToolError::Kind::execution);
  EXPECT_EQ(refused.error().message(),
            environment::path::matches_path_pattern("notes.md", "re:(unclosed").error().display());
}

TEST(ViewTool, RelaxedPatternsAnswerLikeThePatternTest) {
  const auto provider = view_scripted_files({});
  const std::vector<std::string> patterns = {"*.md", "/docs/*.txt", "re:^skills/.*/SKILL\\.md$", "  *.rs  ", "**/x/*"};
  const std::vector<std::string> paths = {"a.md", "docs/a.txt", "sub/docs/a.txt", "skills/s/SKILL.md", "src/m.rs",
                                          "q/x/y", "b.txt"};
  for (const auto& pattern : patterns) {
    context::ToolConfig config;
    config.view_relaxed_text_patterns = {pattern};
    for (const auto& path : paths) {
      bool expected = false;
      for (const auto& candidate : provider->path_match_candidates(path)) {
        expected = expected || environment::path::matches_path_pattern(candidate, pattern).value();
      }
      // Twice: compiled, then from the cache.
      EXPECT_EQ(uses_relaxed_text_limits(*provider, path, config), expected) << pattern << " " << path;
      EXPECT_EQ(uses_relaxed_text_limits(*provider, path, config), expected) << pattern << " " << path;
    }
  }
}

TEST(ViewTool, MediaGoesThroughTheStrictStoreAndTheInsertedCapabilities) {
  const media::Bytes png = media::encode_png(media::blank_image(4, 4, 3)).value();
  const auto provider = view_scripted_files({{"shot.png", std::string(png.begin(), png.end())}});
  ViewCall view{provider};
  view.capabilities = HostMediaCapabilities{"m", true, false, false, false, false};
  const auto result = view({{"file_path", "shot.png"}, {"instructions", "read the label"}});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->value["media_type"], "image/png");
  EXPECT_EQ(result->value["instructions"], "read the label");
  EXPECT_TRUE(result->private_metadata.contains("quorvantis_tool_return_content_parts"));
}

TEST(ViewTool, ArgumentSchema) {
  EXPECT_EQ(view_tool()->definition().parameters.dump(),
            R"({"properties":{"file_path":{"description":"Relative path to the file to read.","type":"string"},)"
            R"("instructions":{"default":null,"description":"Optional analysis instructions for image, video, or audio files.","type":["string","null"]},)"
            R"("line_limit":{"default":300,"description":"Maximum number of lines to read.","format":"uint","minimum":0,"type":"integer"},)"
            R"("line_offset":{"default":null,"description":"Line number to start reading from (0-indexed).","format":"uint","minimum":0,"type":["integer","null"]},)"
            R"("max_line_length":{"default":2000,"description":"Maximum length of each line before truncation.","format":"uint","minimum":0,"type":"integer"}},)"
            R"("required":["file_path"],"title":"ViewArgs","type":"object"})");
}

TEST(ViewTool, LocalProviderReadsCrlfAndReportsItsReadLimit) {
  base::testing::ScratchDir workspace("view-local");
  {
    std::ofstream(workspace.path() / "crlf.txt", std::ios::binary) << "one\r\ntwo\r\n";
    std::ofstream big(workspace.path() / "big.txt", std::ios::binary);
    const std::string line(1023, 'b');
    for (int i = 0; i < 9 * 1024; ++i) big << line << '\n';  // 9 MiB
  }
  auto created = environment::LocalEnvironmentProvider::create(workspace.path());
  ASSERT_TRUE(created.has_value()) << created.error().display();
  const ViewCall view{std::make_shared<environment::LocalEnvironmentProvider>(std::move(*created))};

  const auto crlf = view({{"file_path", "crlf.txt"}});
  ASSERT_TRUE(crlf.has_value()) << crlf.error().display();
  EXPECT_EQ(crlf->value, "one\r\ntwo\r\n");

  const auto big = view({{"file_path", "big.txt"}});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), ToolError::Kind::feedback);
  EXPECT_EQ(big.error().message(),
            "invalid environment request: file read exceeds configured 8388608 byte limit; request a bounded byte "
            "range. Adjust the tool arguments and retry.");
}

}  // namespace
}  // namespace quorvantis::bundles
