#include "quorvantis/bundles/output.hpp"

#include <cstdio>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;

// A text of the given characters, and its pieces joined back.
std::string join_chars(const std::vector<std::string>& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < chars.size(); ++i) out += chars[i];
  return out;
}

TEST(OutputTruncation, TablesHoldForSingleAndMultiByteCharacters) {
  const std::vector<std::vector<std::string>> texts = {
      {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
      {"\xc3\xa4", "\xce\xb2", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "n", "\xe4\xb8\xad", "\xc3\xb1", "\xf0\x9f\x8e\x89",
       "z", "\xe2\x9c\x93"},
  };
  const std::vector<std::vector<std::string>> markers = {{"[", "]"}, {"\xc2\xbb", "\xc2\xab"}};
  for (std::size_t t = 0; t < texts.size(); ++t) {
    const auto& chars = texts[t];
    const std::string marker = join_chars(markers[t], 0, 2);
    const std::string six = join_chars(chars, 0, 6);
    const std::string ten = join_chars(chars, 0, 10);
    SCOPED_TRACE(ten);
    // Head with marker.
    EXPECT_EQ(truncate_text_to_budget(six, 4, marker), join_chars(chars, 0, 2) + marker);
    EXPECT_EQ(truncate_text_to_budget(six, 2, marker), marker);
    EXPECT_EQ(truncate_text_to_budget(six, 1, marker), markers[t][0]);
    EXPECT_EQ(truncate_text_to_budget(six, 6, marker), six);
    EXPECT_EQ(truncate_text_to_budget(six, 9, marker), six);
    EXPECT_EQ(truncate_text_to_budget(six, 0, marker), "");
    // Head and tail around the marker.
    EXPECT_EQ(truncate_text_ends_to_budget(ten, 7, marker), join_chars(chars, 0, 3) + marker + join_chars(chars, 8, 10));
    EXPECT_EQ(truncate_text_ends_to_budget(ten, 3, marker), chars[0] + "\u2026" + chars[9]);
    EXPECT_EQ(truncate_text_ends_to_budget(ten, 2, marker), chars[0] + chars[9]);
    EXPECT_EQ(truncate_text_ends_to_budget(ten, 1, marker), chars[0]);
    EXPECT_EQ(truncate_text_ends_to_budget(ten, 10, marker), ten);
    // Plain cut.
    const std::string five = join_chars(chars, 0, 5);
    EXPECT_EQ(truncate_chars(five, 5), five);
    EXPECT_EQ(truncate_chars(five, 3), join_chars(chars, 0, 3) + "...");
  }
}

TEST(OutputTruncation, AppendGuidanceAndNotices) {
  EXPECT_EQ(append_guidance("Not found", "Retry."), "Not found. Retry.");
  EXPECT_EQ(append_guidance("Stop!", "Retry."), "Stop! Retry.");
  EXPECT_EQ(append_guidance("Done.", "Retry."), "Done. Retry.");
  EXPECT_EQ(append_guidance("", "Retry."), "Retry.");
  EXPECT_EQ(oversize_notice(120, "shell result", true),
            "Output too large (120 chars). Full shell result saved to `output_file_path`. Use `view` to inspect it.");
  EXPECT_EQ(oversize_notice(120, "search results", false),
            "Output too large (120 chars). Failed to save full search results; showing a bounded preview.");
}

// Records what the truncation was asked, to show every pass starts from the full text.
struct TruncationCall {
  std::string text;
  std::size_t budget;
};
std::vector<TruncationCall> recorded_truncations;

std::string recording_truncation(std::string_view text, std::size_t budget, std::string_view marker) {
  recorded_truncations.push_back({std::string(text), budget});
  return truncate_text_to_budget(text, budget, marker);
}

TEST(FitTextFields, ShrinksNamedStringFieldsFromTheirFullTexts) {
  constexpr std::array<std::string_view, 3> names{"stdout", "stderr", "missing"};
  const std::string out(300, 'o');
  const std::string err(100, 'e');
  const Json value{{"stdout", out}, {"stderr", err}, {"status", 0}};

  recorded_truncations.clear();
  const Json fitted = fit_text_fields_to_limit_with(value, names, 120, "[cut]", recording_truncation);
  EXPECT_LE(tool_output_chars(fitted), 120u);
  EXPECT_EQ(fitted["status"], 0);
  ASSERT_FALSE(recorded_truncations.empty());
  // Overhead {"status":0,"stderr":"","stdout":""} is 36 characters: (120 - 36 - 1) / 2 = 41 first.
  EXPECT_EQ(recorded_truncations[0].budget, 41u);
  for (std::size_t i = 0; i < recorded_truncations.size(); ++i) {
    EXPECT_EQ(recorded_truncations[i].text, i % 2 == 0 ? out : err) << i;
    if (i >= 2) {
      EXPECT_EQ(recorded_truncations[i].budget, recorded_truncations[i - 2].budget * 8 / 10) << i;
    }
  }
  EXPECT_EQ(fitted["stdout"], truncate_text_to_budget(out, recorded_truncations.back().budget, "[cut]"));

  // Under the limit, not an object, or no named string field: unchanged.
  EXPECT_EQ(fit_text_fields_to_limit_with(value, names, 1000, "[cut]", truncate_text_to_budget), value);
  EXPECT_EQ(fit_text_fields_to_limit_with(Json(out), names, 10, "[cut]", truncate_text_to_budget), Json(out));
  const Json numbers{{"stdout", 1}, {"other", out}};
  EXPECT_EQ(fit_text_fields_to_limit_with(numbers, names, 10, "[cut]", truncate_text_ends_to_budget), numbers);

  // Even empty fields leave it over the limit: every field is the marker without its line feeds.
  const Json crowded{{"stdout", out}, {"stderr", err}, {"other", out}};
  const Json marked = fit_text_fields_to_limit_with(crowded, names, 50, "\n[cut]\n", truncate_text_ends_to_budget);
  EXPECT_EQ(marked, (Json{{"stdout", "[cut]"}, {"stderr", "[cut]"}, {"other", out}}));
}

// Python's compact, sorted, non-ASCII writer as the outside reference: the text, its characters and
// its UTF-8 bytes, for each value given one per line.
std::vector<Json> python_dumps(const std::vector<Json>& values) {
  const std::string input = ::testing::TempDir() + "tool_output_values.jsonl";
  if (FILE* f = std::fopen(input.c_str(), "w")) {
    for (const auto& value : values) std::fprintf(f, "%s\n", value.dump(-1, ' ', true).c_str());
    std::fclose(f);
  }
  const std::string script =
      "import json,sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    t = json.dumps(json.loads(line), sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
      "    print(json.dumps([t, len(t), len(t.encode('utf-8'))]))\n";
  const std::string command = "python3 -c \"" + script + "\" " + input;
  std::vector<Json> out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::string line;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) {
      line += buffer;
      if (!line.empty() && line.back() == '\n') {
        out.push_back(Json::parse(line));
        line.clear();
      }
    }
    ::pclose(p);
  }
  return out;
}

TEST(ToolOutputText, MatchesPythonsCompactSortedWriter) {
  const std::vector<Json> values = {
      Json("plain"),
      Json("quote \" backslash \\ slash / del \x7f"),
      Json(std::string("controls \x01\x08\t\n\x0c\r\x1f end") + std::string(1, '\0')),
      Json("emoji \xf0\x9f\x98\x80 accents \xc3\xa9\xc3\xa0 cjk \xe4\xb8\xad"),
      Json{{"z", 1}, {"a", Json::array({true, nullptr, -3, "x/y"})}, {"\xc3\xa9", {{"b", "\x7f"}, {"A", 0}}}},
      Json::array({Json::object(), Json::array(), 18446744073709551615u, -9223372036854775807 - 1}),
  };
  const auto expected = python_dumps(values);
  ASSERT_EQ(expected.size(), values.size()) << "python3 is needed as the reference writer";
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string text = dump_tool_output(values[i]);
    EXPECT_EQ(text, expected[i][0].get<std::string>()) << i;
    EXPECT_EQ(tool_output_chars(values[i]), expected[i][1].get<std::size_t>()) << i;
    EXPECT_EQ(tool_output_bytes(values[i]), expected[i][2].get<std::size_t>()) << i;
  }
}

TEST(ScratchOutput, NamesAndQuietFailures) {
  const std::regex name_pattern("^grep-[0-9a-f]{32}\\.json$");
  for (const auto* extension : {"json", ".json", "..json"}) {
    EXPECT_TRUE(std::regex_match(scratch_file_name("grep", extension), name_pattern)) << extension;
  }
  EXPECT_NE(scratch_file_name("ls", "json"), scratch_file_name("ls", "json"));

  using environment::testing::ScriptedEnvironmentProvider;
  auto saving = std::make_shared<ScriptedEnvironmentProvider>(
      "scripted", ScriptedEnvironmentProvider::Script{.scratch_path = "/scratch/full.json"});
  EXPECT_EQ(async::block_on(write_scratch_output(saving, "grep", ".json", "{}")), "/scratch/full.json");
  const auto log = saving->call_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(std::regex_match(log[0].arguments.at(0), name_pattern));
  EXPECT_EQ(log[0].arguments.at(1), "{}");

  auto failing = std::make_shared<ScriptedEnvironmentProvider>(
      "scripted", ScriptedEnvironmentProvider::Script{
                      .errors = {{"write_scratch_file", environment::EnvironmentError::provider_failed("disk full")}}});
  EXPECT_EQ(async::block_on(write_scratch_output(failing, "grep", "json", "{}")), std::nullopt);
  EXPECT_EQ(async::block_on(write_scratch_output(nullptr, "grep", "json", "{}")), std::nullopt);
}

TEST(FilesystemPreview, InsertIfFitsLeavesTheTargetAsItWas) {
  Json target{{"key", "earlier"}, {"n", 1}};
  const std::string before = dump_tool_output(target);
  insert_if_fits(target, "key", std::string(100, 'x'), before.size() + 10);
  EXPECT_EQ(dump_tool_output(target), before);
  insert_if_fits(target, "extra", std::string(100, 'x'), before.size() + 10);
  EXPECT_EQ(dump_tool_output(target), before);
  insert_if_fits(target, "key", "later", before.size() + 10);
  EXPECT_EQ(target["key"], "later");

  Json required{{"a", 1}};
  const auto failed = insert_required(required, "ls", "entries", std::string(50, 'x'), 20);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), tools::ToolError::Kind::execution);
  EXPECT_EQ(failed.error().message(),
            "filesystem_output_truncate_limit (20) is too small for the minimum ls response (70 bytes)");
}

TEST(FilesystemPreview, SimplifiedGrepMatchKeepsThreeKeys) {
  const Json match{{"path", "a.txt"}, {"line_number", 3}, {"matching_line", "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"},
                   {"context", "x"}, {"context_start_line", 1}};
  EXPECT_EQ(simplify_grep_match(match, 2),
            (Json{{"path", "a.txt"}, {"line_number", 3}, {"matching_line", "\xc3\xa4\xc3\xa4..."}}));
  EXPECT_EQ(simplify_grep_match(Json{{"matching_line", 5}}, 2),
            (Json{{"path", nullptr}, {"line_number", nullptr}, {"matching_line", ""}}));
}

// The preview loop written as first described: append, re-serialise, drop the last on overflow.
Json literal_grep_matches(Json preview, const std::vector<Json>& matches, std::size_t limit) {
  Json shown = Json::array();
  for (const auto& match : matches) {
    shown.push_back(match);
    preview["matches"] = shown;
    preview["showing"] = shown.size();
    if (tool_output_bytes(preview) > limit) {
      shown.erase(shown.end() - 1);
      preview["matches"] = shown;
      preview["showing"] = shown.size();
      break;
    }
  }
  return preview;
}

std::vector<Json> sample_grep_matches(std::size_t count) {
  std::vector<Json> matches;
  for (std::size_t i = 0; i < count; ++i) {
    matches.push_back(simplify_grep_match(
        Json{{"path", "src/file" + std::to_string(i) + ".cpp"}, {"line_number", i * 7},
             {"matching_line", std::string(i % 5 * 3, 'x') + "\xc3\xa9"}},
        200));
  }
  return matches;
}

TEST(FilesystemPreview, GrepPreviewKeepsWhatFitsInOrder) {
  const auto matches = sample_grep_matches(14);
  const std::size_t skeleton = dump_tool_output(Json{{"matches", Json::array()}, {"showing", 0}, {"total_matches", 14}}).size();

  const auto too_small = build_grep_preview("src", "x+", matches, std::nullopt, std::nullopt, 9999, skeleton - 1);
  ASSERT_FALSE(too_small.has_value());
  EXPECT_EQ(too_small.error().kind(), tools::ToolError::Kind::execution);
  EXPECT_EQ(too_small.error().tool_name(), "grep");
  EXPECT_EQ(too_small.error().message(),
            fmt::format("filesystem_output_truncate_limit ({}) is too small for the minimum grep response ({} bytes)",
                        skeleton - 1, skeleton));
  EXPECT_FALSE(build_grep_preview("src", "x+", matches, Json("remember"), std::nullopt, 9999, skeleton + 5).has_value());

  // Room for root, pattern and notice but not the first match.
  const std::string notice =
      "Output too large (9999 chars). Failed to save scratch file; showing truncated preview.";
  const Json without_matches{{"matches", Json::array()}, {"showing", 0},   {"total_matches", 14},
                             {"root", "src"},             {"pattern", "x+"}, {"system", notice}};
  const auto bare = build_grep_preview("src", "x+", matches, std::nullopt, std::nullopt, 9999,
                                       tool_output_bytes(without_matches) + 10);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, without_matches);

  // Every limit from the skeleton to the whole answer agrees with the literal loop.
  for (const bool saved : {false, true}) {
    for (std::size_t limit = skeleton; limit < 2000; limit += 7) {
      const std::optional<std::string> path = saved ? std::optional<std::string>("/scratch/grep-1.json") : std::nullopt;
      const auto preview = build_grep_preview("src", "x+", matches, Json("remember"), path, 4321, limit);
      if (!preview) {
        EXPECT_LT(limit, skeleton + 30) << limit;
        continue;
      }
      Json start = *preview;
      start["matches"] = Json::array();
      start["showing"] = 0;
      EXPECT_EQ(*preview, literal_grep_matches(start, matches, limit)) << limit;
      EXPECT_LE(tool_output_bytes(*preview), limit);
    }
  }
}

}  // namespace
}  // namespace quorvantis::bundles
