#include "quorvantis/bundles/skills.hpp"

#include <cstdio>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/bundles/tool_call_testing.hpp"
#include "quorvantis/bundles/view.hpp"
#include "quorvantis/environment/virtual_provider.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;
using environment::EnvironmentError;
using environment::EnvironmentTask;
using environment::VirtualEnvironmentProvider;

constexpr std::string_view kSkillDemoMarkdown = "---\nname: demo\ndescription: Demo skill\n---\n# Demo\n";

std::string skill_markdown(std::string_view name, std::string_view description) {
  return fmt::format("---\nname: {}\ndescription: {}\n---\nSteps of {}.\n", name, description, name);
}

TEST(SkillParse, Table) {
  struct Case {
    std::string label;
    std::string markdown;
    std::string error;  // empty: parses
    Json package;
  };
  const std::vector<Case> cases = {
      {"leading blank lines", "\n\n  \n---\nname: a\ndescription: A\n---\nbody\n", "",
       {{"name", "a"}, {"description", "A"}, {"path", "p/SKILL.md"}, {"body", "body"}}},
      {"crlf and closing marker kept out of the body", "---\r\nname: a\r\ndescription: A\r\n---\r\n\r\n  text  \r\n", "",
       {{"name", "a"}, {"description", "A"}, {"path", "p/SKILL.md"}, {"body", "text"}}},
      {"no opening marker", "name: a\n---\n", "invalid skill markdown: expected frontmatter delimited by ---", {}},
      {"no closing marker", "---\nname: a\ndescription: A\n", "invalid skill markdown: expected frontmatter delimited by ---",
       {}},
      {"missing name", "---\ndescription: A\n---\n", "missing required skill field: name", {}},
      {"missing description", "---\nname: a\n---\nbody", "missing required skill field: description", {}},
      {"null description", "---\nname: a\ndescription: ~\n---\n", "missing required skill field: description", {}},
      {"extra keys with their types",
       "---\nname: a\ndescription: A\nversion: 2\ntags: [x, 'y']\nowner: {team: core, on: true}\nratio: 0.5\n---\n", "",
       {{"name", "a"},
        {"description", "A"},
        {"path", "p/SKILL.md"},
        {"body", ""},
        {"metadata",
         {{"version", 2}, {"tags", {"x", "y"}}, {"owner", {{"team", "core"}, {"on", true}}}, {"ratio", 0.5}}}}},
      {"empty body is present", "---\nname: a\ndescription: A\n---", "",
       {{"name", "a"}, {"description", "A"}, {"path", "p/SKILL.md"}, {"body", ""}}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_skill_markdown("p/SKILL.md", c.markdown);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.label << ": " << parsed.error().display();
      EXPECT_EQ(parsed->to_json(), c.package) << c.label;
      EXPECT_TRUE(parsed->body.has_value()) << c.label;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.label;
      EXPECT_EQ(parsed.error().display(), c.error) << c.label;
    }
  }
}

TEST(SkillParse, RefusedFrontmatter) {
  // Nine levels of nine-fold aliases: billions of nodes once expanded, a few lines of text.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    bomb += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n", i, i - 1);
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name: a\nname: b\ndescription: A\n", "invalid skill frontmatter: duplicate field `name`"},
      {"name: a\ndescription: A\ndescription: B\n", "invalid skill frontmatter: duplicate field `description`"},
      {"name: [a]\ndescription: A\n", "invalid skill frontmatter: name must be a string"},
      {"- a\n- b\n", "invalid skill frontmatter: expected a mapping of fields"},
      {"name: a\ndescription: A\n" + bomb, "invalid skill frontmatter: more than 10000 nodes after alias expansion"},
      {"? [\xff]\n: v\n", "invalid skill frontmatter: invalid utf-8 sequence of 1 bytes from index 3"},
      {"name: a\ndescription: A\nx: a\xc3\n", "invalid skill frontmatter: incomplete utf-8 byte sequence from index 27"},
      {"name: a\ndescription: A\nx: " + std::string(65, '[') + std::string(65, ']') + "\n",
       "invalid skill frontmatter: more than 64 levels of nesting"},
      {"name: a\ndescription: A\nx: &a [*a]\n", "invalid skill frontmatter: more than 64 levels of nesting"},
  };
  for (const auto& [yaml, error] : cases) {
    const auto parsed = parse_skill_markdown("SKILL.md", "---\n" + yaml + "---\n");
    ASSERT_FALSE(parsed.has_value()) << yaml;
    EXPECT_EQ(parsed.error().kind(), SkillError::Kind::invalid_frontmatter) << yaml;
    EXPECT_EQ(parsed.error().display(), error);
  }
  const auto broken = parse_skill_markdown("SKILL.md", "---\nname: [a\ndescription: A\n---\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().display().starts_with("invalid skill frontmatter: ")) << broken.error().display();
}

std::string run_python(const std::string& script) {
  const std::string path = ::testing::TempDir() + "skills_oracle.py";
  std::ofstream(path) << script;
  std::FILE* pipe = ::popen((std::string(QUORVANTIS_TEST_PYTHON) + " " + path).c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << out;
  return out;
}

// Each scalar as a YAML 1.2 loader of another implementation reads it; its non-finite floats are
// expected to stay text here.
TEST(SkillFrontmatterScalars, AgreeWithAnIndependentYamlLoader) {
  const std::vector<std::string> scalars = {
      "yes",   "no",    "on",    "true",   "True",  "TRUE",   "tRue",  "false", "null",  "Null",  "~",
      "",      "NULL",  "0",     "-0",     "+12",   "-7",     "012",   "0o17",  "0x1F",  "0x",    "1e3",
      "-1.5",  ".5",    "1.",    "3.25e-2", ".inf", "-.Inf",  ".nan",  ".NaN",  "'1'",   "\"true\"",
      "0.1.2", "1:2",   "abc",   "9223372036854775807", "-9223372036854775808", "!!str 5",
      "1e999", "-1e999", "1e-400", "4.9e-324", "18446744073709551616",
      R"("next\Nline, no\_break, \L\P\x85\xA0\u00e9")"};
  Json keys = Json::array();
  std::string document;
  for (std::size_t i = 0; i < scalars.size(); ++i) document += fmt::format("k{}: {}\n", i, scalars[i]);
  const std::string script = fmt::format(R"(import json, math
from ruamel.yaml import YAML
data = YAML(typ="safe", pure=True).load({})
out = {{}}
for key, value in data.items():
    if isinstance(value, float) and not math.isfinite(value):
        out[key] = {{"nonfinite": True}}
    else:
        out[key] = {{"value": value}}
print(json.dumps(out))
)",
                                         Json(document).dump());
  const auto oracle = Json::parse(run_python(script));
  const auto ours = parse_skill_frontmatter(document);
  ASSERT_TRUE(ours.has_value()) << ours.error().display();
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    const auto key = fmt::format("k{}", i);
    const auto& expected = oracle.at(key);
    const auto& got = ours->metadata.at(key);
    if (expected.contains("nonfinite")) {
      EXPECT_TRUE(got.is_string()) << scalars[i] << " gave " << got;
      continue;
    }
    EXPECT_EQ(got, expected["value"]) << scalars[i];
    EXPECT_EQ(got.is_number_float(), expected["value"].is_number_float()) << scalars[i];
  }
}

// Scalars as long as a file are read in one pass: numbers where they are numbers, else the text.
TEST(SkillFrontmatterScalars, LongScalars) {
  const std::string digits(60'000, '7');
  const std::vector<std::pair<std::string, Json>> cases = {
      {std::string(60'000, 'a'), std::string(60'000, 'a')},
      {"1." + std::string(60'000, '0'), 1.0},
      {"-." + std::string(60'000, '5'), -0.5555555555555556},
      {digits, digits},  // past every double: infinite, so the text
      {digits + ".5e-59990", 7.777777777777778e9},
      {std::string(60'000, '1') + "x", std::string(60'000, '1') + "x"},
  };
  for (const auto& [scalar, expected] : cases) {
    const auto parsed = parse_skill_frontmatter("x: " + scalar + "\n");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    EXPECT_EQ(parsed->metadata.at("x"), expected) << scalar.substr(0, 20);
  }
}

TEST(SkillFrontmatterScalars, SixtyFourLevelsOfNesting) {
  const auto parsed = parse_skill_frontmatter("x: " + std::string(64, '[') + std::string(64, ']') + "\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  const Json* inner = &parsed->metadata.at("x");
  for (int level = 1; level < 64; ++level) inner = &inner->at(0);
  EXPECT_EQ(*inner, Json::array());
}

TEST(SkillFrontmatterScalars, NonStringKeysBecomeTheirText) {
  const auto parsed = parse_skill_frontmatter("name: a\ndescription: A\n1: one\ntrue: yes\n~: nothing\n");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(Json(parsed->metadata), (Json{{"1", "one"}, {"true", "yes"}, {"null", "nothing"}}));
  // A key holding the escapes of U+0085 and U+00A0 is written as UTF-8 text like any other.
  const auto escaped = parse_skill_frontmatter("? [\"\\N\\_\"]\n: v\n");
  ASSERT_TRUE(escaped.has_value()) << escaped.error().display();
  EXPECT_EQ(Json(escaped->metadata), (Json{{"[\"\u0085\u00a0\"]", "v"}}));
}

TEST(SkillJoinPath, Table) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/", ".agents/skills", "/.agents/skills"}, {"a/", "/x/", "a/x"}, {"", "skills", "skills"},
      {"", "", ""},  {"/ws//", "", "/ws"},     {"/", "", "/"},
  };
  for (const auto& [root, child, joined] : cases) EXPECT_EQ(join_path(root, child), joined) << root << " + " << child;
}

// The in-memory provider, with some reads refused and some globs failing.
class SkillFaultProvider : public VirtualEnvironmentProvider {
 public:
  explicit SkillFaultProvider(VirtualEnvironmentProvider base) : VirtualEnvironmentProvider(std::move(base)) {}

  std::set<std::string> unreadable;
  std::map<std::string, EnvironmentError> glob_failures;

  EnvironmentTask<std::string> read_text(std::string path) override {
    if (unreadable.contains(path)) co_return std::unexpected(EnvironmentError::access_denied("no read: " + path));
    co_return co_await VirtualEnvironmentProvider::read_text(std::move(path));
  }
  EnvironmentTask<std::vector<environment::FileGlobMatch>> glob(std::string path, std::string pattern,
                                                                environment::FileGlobOptions options) override {
    if (const auto failure = glob_failures.find(path); failure != glob_failures.end()) co_return std::unexpected(failure->second);
    co_return co_await VirtualEnvironmentProvider::glob(std::move(path), std::move(pattern), options);
  }
};

std::shared_ptr<SkillFaultProvider> skill_provider(const std::vector<std::pair<std::string, std::string>>& files) {
  auto provider = VirtualEnvironmentProvider::create();
  for (const auto& [path, content] : files) provider = std::move(provider).with_file(path, content);
  return std::make_shared<SkillFaultProvider>(std::move(provider));
}

SkillSourceScope skill_scope(std::string root, SkillSourceKind kind) {
  auto scope = SkillSourceScope::custom(std::move(root));
  scope.kind = kind;
  return scope;
}

SkillResult<SkillScanReport> scan(std::shared_ptr<SkillFaultProvider> provider, std::vector<SkillSourceScope> scopes,
                                  bool fail_on_error) {
  return async::block_on(scan_skills(std::move(provider), std::move(scopes), fail_on_error));
}

std::vector<std::string> package_paths(const SkillRegistry& registry) {
  std::vector<std::string> paths;
  for (const auto& package : registry.packages()) paths.push_back(package.path);
  return paths;
}

TEST(SkillScan, FindsSkillsOneLevelBelowEachDirectory) {
  const auto provider = skill_provider({
      {"ws/.agents/skills/alpha/SKILL.md", skill_markdown("alpha", "A")},
      {"ws/skills/beta/SKILL.md", skill_markdown("beta", "B")},
      {"ws/skills/SKILL.md", skill_markdown("direct", "too shallow")},
      {"ws/skills/group/deep/SKILL.md", skill_markdown("deep", "too deep")},
      {"ws/skills/beta/notes.md", "not a skill"},
  });
  const auto report = scan(provider, {SkillSourceScope::custom("ws/"), SkillSourceScope::custom("missing")}, true);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(package_paths(report->registry),
            (std::vector<std::string>{"ws/.agents/skills/alpha/SKILL.md", "ws/skills/beta/SKILL.md"}));
  EXPECT_TRUE(report->diagnostics.empty());
  EXPECT_EQ(report->to_json().contains("diagnostics"), false);
}

TEST(SkillScan, HigherPrecedenceKindWinsWhateverTheOrder) {
  const auto provider = skill_provider({
      {"tool/skills/a/SKILL.md", skill_markdown("a", "workspace tool")},
      {"builtin/skills/a/SKILL.md", skill_markdown("a", "built in")},
  });
  const auto report = scan(provider,
                           {skill_scope("tool", SkillSourceKind::workspace_tool),
                            skill_scope("builtin", SkillSourceKind::built_in)},
                           true);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->registry.get("a")->description, "workspace tool");
  EXPECT_EQ(report->to_json()["diagnostics"],
            Json::parse(R"([{"kind":"duplicate_overridden","source":"workspace_tool","name":"a",
                            "path":"tool/skills/a/SKILL.md","previous_path":"builtin/skills/a/SKILL.md",
                            "message":"higher-precedence skill replaced an earlier skill with the same name"}])"));
}

TEST(SkillScan, BadFilesAreDiagnosticsOrErrors) {
  const auto provider = skill_provider({
      {"ws/skills/good/SKILL.md", skill_markdown("good", "G")},
      {"ws/skills/invalid/SKILL.md", "---\nname: invalid\n---\n"},
      {"ws/skills/locked/SKILL.md", skill_markdown("locked", "L")},
  });
  provider->unreadable.insert("ws/skills/locked/SKILL.md");
  const std::vector<SkillSourceScope> scopes = {skill_scope("ws", SkillSourceKind::user_shared)};

  const auto lenient = scan(provider, scopes, false);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(package_paths(lenient->registry), std::vector<std::string>{"ws/skills/good/SKILL.md"});
  EXPECT_EQ(lenient->to_json()["diagnostics"], Json::parse(R"([
      {"kind":"invalid_skill","source":"user_shared","path":"ws/skills/invalid/SKILL.md",
       "message":"missing required skill field: description"},
      {"kind":"unreadable_skill","source":"user_shared","path":"ws/skills/locked/SKILL.md",
       "message":")" + EnvironmentError::access_denied("no read: ws/skills/locked/SKILL.md").display() + R"("}])"));

  const auto strict = scan(provider, scopes, true);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().display(), "missing required skill field: description");
  provider->unreadable.insert("ws/skills/invalid/SKILL.md");
  const auto strict_unreadable = scan(provider, scopes, true);
  ASSERT_FALSE(strict_unreadable.has_value());
  EXPECT_EQ(strict_unreadable.error().kind(), SkillError::Kind::environment);
}

TEST(SkillScan, GlobFailures) {
  const auto provider = skill_provider({{"ws/skills/a/SKILL.md", skill_markdown("a", "A")}});
  const auto scopes = std::vector<SkillSourceScope>{SkillSourceScope::custom("ws")};
  provider->glob_failures.emplace("ws/.agents/skills", EnvironmentError::access_denied("denied"));
  const auto absent = scan(provider, scopes, false);
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->registry.size(), 1U);

  provider->glob_failures.emplace("ws/skills", EnvironmentError::provider_failed("disk gone"));
  for (const bool fail_on_error : {false, true}) {
    const auto failed = scan(provider, scopes, fail_on_error);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), EnvironmentError::provider_failed("disk gone").display());
  }
}

SkillRegistry two_skill_registry() {
  SkillRegistry registry;
  registry.insert({.name = "zeta", .description = "Last", .path = "skills/zeta/SKILL.md", .body = "z", .metadata = {}});
  registry.insert({.name = "alpha", .description = "First", .path = ".agents/skills/alpha/SKILL.md", .body = {},
                   .metadata = {{"tier", 1}}});
  return registry;
}

TEST(SkillToolset, InstructionGolden) {
  const auto empty = SkillRegistry().toolset();
  EXPECT_EQ(empty->name(), "skills");
  EXPECT_EQ(empty->id(), "skills");
  EXPECT_TRUE(empty->get_tools().empty());
  ASSERT_EQ(empty->get_instructions().size(), 1U);
  EXPECT_EQ(empty->get_instructions()[0].content, "No fileops-loaded skills are currently available.");

  const auto toolset = two_skill_registry().toolset();
  const auto instruction = toolset->get_instructions().at(0);
  EXPECT_EQ(instruction.group, "skills");
  EXPECT_TRUE(instruction.dynamic);
  EXPECT_EQ(instruction.content,
            "<skill-routing-policy>\n"
            "Skill use is mandatory when applicable.\n"
            "At the start of every new user task, compare the request against <available-skills>.\n"
            "If one or more skills match, you MUST read the matching skill's SKILL.md before planning or executing "
            "the task.\n"
            "Prefer reading a possibly relevant skill over guessing from memory or improvising.\n"
            "After reading a skill, follow its workflow unless it conflicts with higher-priority instructions or the "
            "user's explicit request.\n"
            "If multiple skills match, chain them deliberately: read the most specific skill first, then read "
            "supporting skills before their workflow steps are needed.\n"
            "For multi-phase tasks, re-check <available-skills> at phase boundaries and activate additional skills "
            "when the next phase matches them.\n"
            "If you intentionally skip an apparently relevant skill, briefly state why.\n"
            "</skill-routing-policy>\n"
            "\n"
            "<available-skills>\n"
            "Available fileops-loaded skills:\n"
            "- alpha: First (.agents/skills/alpha/SKILL.md)\n"
            "- zeta: Last (skills/zeta/SKILL.md)\n"
            "</available-skills>\n"
            "\n"
            "<skill-activation-procedure>\n"
            "1. Identify matching skills from the descriptions in <available-skills>.\n"
            "2. Read each matching skill by opening the SKILL.md file at the shown path.\n"
            "3. If the task has multiple phases or adjacent domains, identify and read additional skills for those "
            "phases before executing them.\n"
            "4. Read any additional reference files, scripts, or examples named by the activated skills.\n"
            "5. Execute the activated skills' workflows with the capabilities available in this agent.\n"
            "6. Treat <available-skills> as an index only; the authoritative instructions live in SKILL.md.\n"
            "</skill-activation-procedure>");
}

context::AgentContext run_capability_start(const SkillDiscoveryCapability& capability) {
  context::AgentContext context;
  context::AgentRunState state;
  const auto started = async::block_on(capability.on_run_start_with_context(state, context));
  EXPECT_TRUE(started.has_value());
  return context;
}

TEST(SkillDiscovery, RunStartEvents) {
  const SkillDiscoveryCapability capability(two_skill_registry());
  EXPECT_EQ(capability.spec().id, "quorvantis.skills.discovery");
  EXPECT_EQ(capability.spec().description, "Registers discovered skill markdown files as relaxed context paths.");
  const auto context = run_capability_start(capability);
  const auto& events = context.events.events;
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0]->kind, "skills_scanned");
  EXPECT_EQ(events[0]->payload, Json::parse(R"({"package_count":2,"diagnostics":[],"packages":[
      {"name":"alpha","description":"First","path":".agents/skills/alpha/SKILL.md","activated":false},
      {"name":"zeta","description":"Last","path":"skills/zeta/SKILL.md","activated":true}]})"));
  // alpha has no body: listed, not activated.
  EXPECT_EQ(events[1]->kind, "skill_activated");
  EXPECT_EQ(events[1]->payload, Json::parse(R"({"name":"zeta","description":"Last","path":"skills/zeta/SKILL.md",
                                               "body_bytes":1,"metadata":{}})"));
  EXPECT_TRUE(events[1]->metadata.empty());

  const auto empty = run_capability_start(SkillDiscoveryCapability(SkillRegistry()));
  ASSERT_EQ(empty.events.events.size(), 1U);
  EXPECT_EQ(empty.events.events[0]->payload, Json::parse(R"({"package_count":0,"packages":[],"diagnostics":[]})"));
}

std::vector<std::string> relaxed_patterns_of(const std::vector<std::string>& paths) {
  SkillRegistry registry;
  for (const auto& path : paths) {
    registry.insert({.name = path, .description = "d", .path = path, .body = {}, .metadata = {}});
  }
  context::AgentContext context;
  context.tool_config.register_view_relaxed_text_patterns("skills:markdown", {"re:^stale/.*\\.md$"});
  context::AgentRunState state;
  const auto prepared = async::block_on(
      SkillDiscoveryCapability(registry).prepare_model_messages_with_context(state, context, {}));
  EXPECT_TRUE(prepared.has_value());
  std::vector<std::string> patterns;
  for (const auto pattern : context.tool_config.effective_view_relaxed_text_patterns()) patterns.emplace_back(pattern);
  return patterns;
}

TEST(SkillDiscovery, RelaxedPatterns) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"s/a/SKILL.md", "s/a/other/SKILL.md", "s/a/SKILL.md/"}, {R"(re:^s/a/.*\.md$)", R"(re:^s/a/other/.*\.md$)"}},
      {{"./a\\b/SKILL.md"}, {R"(re:^a/b/.*\.md$)"}},
      {{"a/b/SKILL.md"}, {R"(re:^a/b/.*\.md$)"}},
      {{"SKILL.md"}, {}},
      {{}, {}},
      {{"x.y+z/SKILL.md"}, {R"(re:^x\.y\+z/.*\.md$)"}},
  };
  for (const auto& [paths, patterns] : cases) EXPECT_EQ(relaxed_patterns_of(paths), patterns) << ::testing::PrintToString(paths);
  EXPECT_EQ(regex_escape("$()*+.?[\\]^{|}é-/"), R"(\$\(\)\*\+\.\?\[\\\]\^\{\|\}é-/)");
}

TEST(SkillDiscovery, EscapedPatternMatchesOnlyThatDirectory) {
  const auto provider = skill_provider({});
  context::ToolConfig config;
  SkillRegistry registry;
  registry.insert({.name = "p", .description = "d", .path = "x.y+z/SKILL.md", .body = {}, .metadata = {}});
  registry.register_relaxed_view_patterns(config);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"x.y+z/SKILL.md", true}, {"x.y+z/ref/deep.md", true}, {"xAyyyz/SKILL.md", false},
      {"x.y+z/notes.txt", false}, {"other/x.y+z/SKILL.md", false},
  };
  for (const auto& [path, relaxed] : cases) {
    const auto uses = uses_relaxed_text_limits(*provider, path, config);
    ASSERT_TRUE(uses.has_value()) << path;
    EXPECT_EQ(*uses, relaxed) << path;
  }
}

TEST(SkillDiscovery, ViewReadsSkillMarkdownWholeOnTheLocalProvider) {
  base::testing::ScratchDir dir("skills");
  const auto skill_dir = dir.path() / ".agents" / "skills" / "demo";
  std::filesystem::create_directories(skill_dir);
  std::ofstream(skill_dir / "SKILL.md") << kSkillDemoMarkdown;
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += fmt::format("line {}\n", i);
  std::ofstream(skill_dir / "guide.md") << long_text;
  const auto provider = testing::writable_local_provider(dir.path());

  const auto report = async::block_on(scan_skills(provider, {SkillSourceScope::custom("")}, true));
  ASSERT_TRUE(report.has_value()) << report.error().display();
  ASSERT_EQ(report->registry.size(), 1U);
  EXPECT_EQ(report->registry.get("demo")->path, ".agents/skills/demo/SKILL.md");

  context::AgentContext context;
  context::AgentRunState state;
  const SkillDiscoveryCapability capability(report->registry);
  ASSERT_TRUE(async::block_on(capability.prepare_model_messages_with_context(state, context, {})).has_value());
  const Json arguments = {{"file_path", ".agents/skills/demo/guide.md"}};
  const auto whole = testing::call_granted_tool(*view_tool(), provider, arguments, context.tool_config);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->value, long_text);
  // Without the capability the default page limit holds.
  const auto paged = testing::call_granted_tool(*view_tool(), provider, arguments);
  ASSERT_TRUE(paged.has_value());
  EXPECT_EQ(paged->value["metadata"]["current_segment"]["lines_to_show"], 300);
}

}  // namespace
}  // namespace quorvantis::bundles
