#include "quorvantis/bundles/skills.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"

namespace quorvantis::bundles {

namespace {

constexpr std::array<std::string_view, 6> kSkillSourceKindNames = {
    "built_in", "user_shared", "user_tool", "workspace_shared", "workspace_tool", "custom"};
constexpr std::array<std::string_view, 3> kSkillDiagnosticKindNames = {"duplicate_overridden", "invalid_skill",
                                                                       "unreadable_skill"};

constexpr std::string_view kSkillDuplicateMessage = "higher-precedence skill replaced an earlier skill with the same name";
constexpr std::string_view kNoSkillsInstruction = "No fileops-loaded skills are currently available.";

// The instruction around the summary lines: 13 lines before the list, 10 after.
constexpr std::array<std::string_view, 13> kSkillInstructionOpening = {
    "<skill-routing-policy>",
    "Skill use is mandatory when applicable.",
    "At the start of every new user task, compare the request against <available-skills>.",
    "If one or more skills match, you MUST read the matching skill's SKILL.md before planning or executing the task.",
    "Prefer reading a possibly relevant skill over guessing from memory or improvising.",
    "After reading a skill, follow its workflow unless it conflicts with higher-priority instructions or the user's "
    "explicit request.",
    "If multiple skills match, chain them deliberately: read the most specific skill first, then read supporting "
    "skills before their workflow steps are needed.",
    "For multi-phase tasks, re-check <available-skills> at phase boundaries and activate additional skills when the "
    "next phase matches them.",
    "If you intentionally skip an apparently relevant skill, briefly state why.",
    "</skill-routing-policy>",
    "",
    "<available-skills>",
    "Available fileops-loaded skills:",
};
constexpr std::array<std::string_view, 10> kSkillInstructionClosing = {
    "</available-skills>",
    "",
    "<skill-activation-procedure>",
    "1. Identify matching skills from the descriptions in <available-skills>.",
    "2. Read each matching skill by opening the SKILL.md file at the shown path.",
    "3. If the task has multiple phases or adjacent domains, identify and read additional skills for those phases "
    "before executing them.",
    "4. Read any additional reference files, scripts, or examples named by the activated skills.",
    "5. Execute the activated skills' workflows with the capabilities available in this agent.",
    "6. Treat <available-skills> as an index only; the authoritative instructions live in SKILL.md.",
    "</skill-activation-procedure>",
};

bool is_core_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool all_of_digits(std::string_view s, int base) {
  return !s.empty() && std::ranges::all_of(s, [base](char c) {
    if (base == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    return c >= '0' && c < static_cast<char>('0' + base);
  });
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE][-+]?[0-9]+ )?, the core schema's float, read in one
// pass: a scalar may be as long as the file.
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// A plain scalar by the YAML 1.2 core schema: null, bool, int, float, else the text. The
// non-finite floats (.inf, .nan) stay text: JSON has no such numbers.
base::Json resolve_core_scalar(const std::string& s) {
  if (is_core_null(s)) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  const auto integer = [](std::string_view digits, int base, bool negative) -> std::optional<base::Json> {
    try {
      const auto value = std::stoull(std::string(digits), nullptr, base);
      if (!negative) return base::Json(value);
      if (value == 0) return base::Json(0);
      if (value <= static_cast<unsigned long long>(INT64_MAX) + 1) return base::Json(-static_cast<std::int64_t>(value - 1) - 1);
    } catch (const std::out_of_range&) {
    }
    // Out of the 64-bit range: a float, as the loader of any YAML 1.2 host would widen it.
    return std::nullopt;
  };
  std::string_view text = s;
  if (text.starts_with("0o") && all_of_digits(text.substr(2), 8)) {
    if (auto value = integer(text.substr(2), 8, false)) return *value;
  }
  if (text.starts_with("0x") && all_of_digits(text.substr(2), 16)) {
    if (auto value = integer(text.substr(2), 16, false)) return *value;
  }
  const bool negative = text.starts_with('-');
  const auto unsigned_part = text.starts_with('-') || text.starts_with('+') ? text.substr(1) : text;
  if (all_of_digits(unsigned_part, 10)) {
    if (auto value = integer(unsigned_part, 10, negative)) return *value;
  }
  if (all_of_digits(unsigned_part, 10) || is_core_float(s)) {
    // strtod, unlike std::stod, does not throw when the number is out of range: an overflow is
    // infinite (kept as text), an underflow the nearest double.
    const double value = std::strtod(s.c_str(), nullptr);
    if (std::isfinite(value)) return value;
  }
  return s;
}

// The YAML reader writes the escapes "\N" and "\_" as the single bytes 0x85 and 0xA0, which are
// not UTF-8; they stand for U+0085 and U+00A0. Every other byte comes from the checked input.
std::string scalar_text(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  if (base::utf8_valid(text)) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    if (const auto length = base::utf8_sequence_length(text, i)) {
      out.append(text, i, length);
      i += length;
    } else {
      // A lone byte of the Latin-1 range it was written from.
      const auto byte = static_cast<unsigned char>(text[i++]);
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

class FrontmatterConverter {
 public:
  std::expected<base::Json, std::string> convert(const YAML::Node& node) {
    if (++nodes_ > kSkillFrontmatterNodeLimit) {
      return std::unexpected(fmt::format("more than {} nodes after alias expansion", kSkillFrontmatterNodeLimit));
    }
    // A sequence or map: one level deeper for as long as its items are read.
    struct Level {
      std::size_t& depth;
      explicit Level(std::size_t& d) : depth(++d) {}
      ~Level() { --depth; }
    };
    std::optional<Level> level;
    if (node.IsSequence() || node.IsMap()) {
      level.emplace(depth_);
      if (depth_ > kSkillFrontmatterDepthLimit) {
        return std::unexpected(fmt::format("more than {} levels of nesting", kSkillFrontmatterDepthLimit));
      }
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nullptr;
      case YAML::NodeType::Scalar:
        // "!" marks a quoted scalar; an explicit !!str tag also keeps the text.
        if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return scalar_text(node);
        return resolve_core_scalar(scalar_text(node));
      case YAML::NodeType::Sequence: {
        base::Json list = base::Json::array();
        for (const auto& item : node) {
          auto value = convert(item);
          if (!value) return value;
          list.push_back(std::move(*value));
        }
        return list;
      }
      case YAML::NodeType::Map: {
        base::Json object = base::Json::object();
        for (const auto& pair : node) {
          auto key = key_text(pair.first);
          if (!key) return base::forward_error(std::move(key));
          auto value = convert(pair.second);
          if (!value) return value;
          // A repeated key keeps its first value, as a lookup would.
          object.emplace(std::move(*key), std::move(*value));
        }
        return object;
      }
    }
    return nullptr;
  }

  std::expected<std::string, std::string> key_text(const YAML::Node& key) {
    if (++nodes_ > kSkillFrontmatterNodeLimit) {
      return std::unexpected(fmt::format("more than {} nodes after alias expansion", kSkillFrontmatterNodeLimit));
    }
    if (key.IsScalar()) return scalar_text(key);
    if (key.IsNull()) return std::string("null");
    auto value = convert(key);
    if (!value) return base::forward_error(std::move(value));
    return value->dump();
  }

 private:
  std::size_t nodes_ = 0;
  std::size_t depth_ = 0;
};

// name or description: a string, or absent when null.
std::expected<std::optional<std::string>, std::string> frontmatter_text_field(std::string_view field,
                                                                             const base::Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected(fmt::format("{} must be a string", field));
}

std::string_view strip_line_breaks_front(std::string_view text) {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  return text;
}

bool is_glob_absence(const environment::EnvironmentError& error) {
  using Kind = environment::EnvironmentError::Kind;
  return error.kind() == Kind::access_denied || error.kind() == Kind::not_found;
}

// The directory of a skill's SKILL.md, slashes folded; none without a slash.
std::optional<std::string> skill_directory(std::string_view path) {
  std::string text(path);
  std::ranges::replace(text, '\\', '/');
  std::string_view view = text;
  if (view.starts_with("./")) view.remove_prefix(2);
  while (view.ends_with('/')) view.remove_suffix(1);
  const auto slash = view.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(view.substr(0, slash));
}

}  // namespace

std::string_view skill_source_kind_name(SkillSourceKind kind) {
  return kSkillSourceKindNames.at(static_cast<std::size_t>(kind));
}

std::optional<SkillSourceKind> parse_skill_source_kind(std::string_view name) {
  const auto found = std::ranges::find(kSkillSourceKindNames, name);
  if (found == kSkillSourceKindNames.end()) return std::nullopt;
  return static_cast<SkillSourceKind>(found - kSkillSourceKindNames.begin());
}

SkillSourceScope SkillSourceScope::custom(std::string root) {
  return {.root = std::move(root), .directories = {".agents/skills", "skills"}, .kind = SkillSourceKind::custom};
}

std::string SkillPackage::summary_line() const { return fmt::format("- {}: {} ({})", name, description, path); }

base::Json SkillPackage::to_json() const {
  base::Json json = {{"name", name}, {"description", description}, {"path", path}};
  if (body) json["body"] = *body;
  if (!metadata.empty()) json["metadata"] = metadata;
  return json;
}

std::optional<SkillPackage> SkillRegistry::get(std::string_view name) const {
  const auto found = packages_.find(name);
  if (found == packages_.end()) return std::nullopt;
  return found->second;
}

std::optional<SkillPackage> SkillRegistry::insert(SkillPackage package) {
  auto [slot, inserted] = packages_.try_emplace(package.name);
  std::optional<SkillPackage> replaced;
  if (!inserted) replaced = std::move(slot->second);
  slot->second = std::move(package);
  return replaced;
}

std::vector<SkillPackage> SkillRegistry::packages() const {
  std::vector<SkillPackage> list;
  list.reserve(packages_.size());
  for (const auto& [name, package] : packages_) list.push_back(package);
  return list;
}

std::string SkillRegistry::toolset_instruction() const {
  if (packages_.empty()) return std::string(kNoSkillsInstruction);
  std::vector<std::string> lines;
  for (const auto& [name, package] : packages_) lines.push_back(package.summary_line());
  std::ranges::sort(lines);
  std::string text;
  for (const auto line : kSkillInstructionOpening) text.append(line).push_back('\n');
  text += fmt::format("{}", fmt::join(lines, "\n"));
  for (const auto line : kSkillInstructionClosing) text.append("\n").append(line);
  return text;
}

tools::ToolsetPtr SkillRegistry::toolset() const {
  tools::ToolInstruction instruction(std::string(kSkillsToolsetName), toolset_instruction());
  instruction.dynamic = true;
  return std::make_shared<tools::StaticToolset>(tools::StaticToolset(std::string(kSkillsToolsetName))
                                                    .with_id(std::string(kSkillsToolsetName))
                                                    .with_instruction(std::move(instruction)));
}

void SkillRegistry::register_relaxed_view_patterns(context::ToolConfig& tool_config) const {
  std::set<std::string> patterns;
  for (const auto& [name, package] : packages_) {
    if (const auto directory = skill_directory(package.path)) {
      patterns.insert("re:^" + regex_escape(*directory) + R"(/.*\.md$)");
    }
  }
  if (patterns.empty()) {
    tool_config.unregister_view_relaxed_text_patterns(kSkillsRelaxedPatternOwner);
    return;
  }
  tool_config.register_view_relaxed_text_patterns(kSkillsRelaxedPatternOwner, {patterns.begin(), patterns.end()});
}

base::Json SkillRegistry::to_json() const {
  base::Json packages = base::Json::object();
  for (const auto& [name, package] : packages_) packages[name] = package.to_json();
  return {{"packages", std::move(packages)}};
}

base::Json SkillScanDiagnostic::to_json() const {
  base::Json json = {{"kind", kSkillDiagnosticKindNames.at(static_cast<std::size_t>(kind))},
                     {"source", skill_source_kind_name(source)},
                     {"path", path},
                     {"message", message}};
  if (name) json["name"] = *name;
  if (previous_path) json["previous_path"] = *previous_path;
  return json;
}

base::Json SkillScanReport::to_json() const {
  base::Json json = {{"registry", registry.to_json()}};
  if (!diagnostics.empty()) {
    base::Json list = base::Json::array();
    for (const auto& diagnostic : diagnostics) list.push_back(diagnostic.to_json());
    json["diagnostics"] = std::move(list);
  }
  return json;
}

std::string SkillError::display() const {
  switch (kind_) {
    case Kind::environment:
      return environment_error_->display();
    case Kind::missing_frontmatter:
      return "invalid skill markdown: expected frontmatter delimited by ---";
    case Kind::invalid_frontmatter:
      return "invalid skill frontmatter: " + text_;
    case Kind::missing_field:
      return "missing required skill field: " + text_;
  }
  return text_;
}

SkillResult<SkillFrontmatter> parse_skill_frontmatter(std::string_view yaml) {
  // A YAML stream is Unicode: bytes that are not UTF-8 would reach the JSON values unchecked.
  if (auto fault = base::utf8_strict_error(yaml)) return std::unexpected(SkillError::invalid_frontmatter(*fault));
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& error) {
    return std::unexpected(SkillError::invalid_frontmatter(error.what()));
  }
  SkillFrontmatter frontmatter;
  if (root.IsNull() || !root.IsDefined()) return frontmatter;
  if (!root.IsMap()) return std::unexpected(SkillError::invalid_frontmatter("expected a mapping of fields"));

  FrontmatterConverter converter;
  bool seen_name = false;
  bool seen_description = false;
  for (const auto& pair : root) {
    auto key = converter.key_text(pair.first);
    if (!key) return std::unexpected(SkillError::invalid_frontmatter(std::move(key).error()));
    auto value = converter.convert(pair.second);
    if (!value) return std::unexpected(SkillError::invalid_frontmatter(std::move(value).error()));
    if (*key == "name" || *key == "description") {
      // The parser keeps a repeated key as a second pair; only the walk sees it.
      bool& seen = *key == "name" ? seen_name : seen_description;
      if (seen) return std::unexpected(SkillError::invalid_frontmatter(fmt::format("duplicate field `{}`", *key)));
      seen = true;
      auto text = frontmatter_text_field(*key, *value);
      if (!text) return std::unexpected(SkillError::invalid_frontmatter(std::move(text).error()));
      (*key == "name" ? frontmatter.name : frontmatter.description) = std::move(*text);
      continue;
    }
    frontmatter.metadata.emplace(std::move(*key), std::move(*value));
  }
  return frontmatter;
}

SkillResult<SkillPackage> parse_skill_markdown(std::string path, std::string_view markdown) {
  std::string_view text = base::trim_white_space(markdown);
  if (!text.starts_with("---")) return std::unexpected(SkillError::missing_frontmatter());
  text = strip_line_breaks_front(text.substr(3));
  const auto end = text.find("\n---");
  if (end == std::string_view::npos) return std::unexpected(SkillError::missing_frontmatter());
  auto yaml = text.substr(0, end);
  // The "\r" of a CRLF before the closing line; the YAML reader would keep a lone one in the value.
  if (yaml.ends_with('\r')) yaml.remove_suffix(1);
  std::string_view body = text.substr(end + 1);
  if (body.starts_with("---")) body.remove_prefix(3);
  body = base::trim_white_space(strip_line_breaks_front(body));

  auto frontmatter = parse_skill_frontmatter(yaml);
  if (!frontmatter) return base::forward_error(std::move(frontmatter));
  if (!frontmatter->name) return std::unexpected(SkillError::missing_field("name"));
  if (!frontmatter->description) return std::unexpected(SkillError::missing_field("description"));
  return SkillPackage{.name = std::move(*frontmatter->name),
                      .description = std::move(*frontmatter->description),
                      .path = std::move(path),
                      .body = std::string(body),
                      .metadata = std::move(frontmatter->metadata)};
}

std::string join_path(std::string_view root, std::string_view child) {
  std::string_view base = root;
  if (base != "/") {
    while (base.ends_with('/')) base.remove_suffix(1);
  }
  std::string_view rel = child;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  while (rel.ends_with('/')) rel.remove_suffix(1);
  if (base == "/") return "/" + std::string(rel);
  if (rel.empty()) return std::string(base);
  if (base.empty()) return std::string(rel);
  return fmt::format("{}/{}", base, rel);
}

std::string regex_escape(std::string_view text) {
  constexpr std::string_view special = R"($()*+.?[\]^{|})";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (special.find(c) != std::string_view::npos) escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

boost::asio::awaitable<SkillResult<SkillScanReport>> scan_skills(
    std::shared_ptr<environment::EnvironmentProvider> environment, std::vector<SkillSourceScope> scopes,
    bool fail_on_error) {
  // Ties keep their given order, so a later scope of one kind wins.
  std::ranges::stable_sort(scopes, {}, &SkillSourceScope::kind);
  SkillScanReport report;
  const environment::FileGlobOptions options{.max_results = 0, .include_hidden = true, .include_ignored = true};
  for (const auto& scope : scopes) {
    for (const auto& directory : scope.directories) {
      const auto joined = join_path(scope.root, directory);
      auto matches = co_await environment->glob(joined, "*/SKILL.md", options);
      if (!matches) {
        if (is_glob_absence(matches.error())) continue;
        // The local provider's walk reports a missing root as a failure of its own; a missing
        // directory still only contributes nothing.
        const auto status = co_await environment->stat(joined);
        if (!status && is_glob_absence(status.error())) continue;
        co_return std::unexpected(SkillError::environment(std::move(matches).error()));
      }
      for (auto& match : *matches) {
        auto text = co_await environment->read_text(match.path);
        if (!text) {
          if (fail_on_error) co_return std::unexpected(SkillError::environment(std::move(text).error()));
          report.diagnostics.push_back({.kind = SkillScanDiagnosticKind::unreadable_skill,
                                        .source = scope.kind,
                                        .path = match.path,
                                        .message = text.error().display()});
          continue;
        }
        auto package = parse_skill_markdown(match.path, *text);
        if (!package) {
          if (fail_on_error) co_return base::forward_error(std::move(package));
          report.diagnostics.push_back({.kind = SkillScanDiagnosticKind::invalid_skill,
                                        .source = scope.kind,
                                        .path = match.path,
                                        .message = package.error().display()});
          continue;
        }
        const auto name = package->name;
        if (auto replaced = report.registry.insert(std::move(*package))) {
          report.diagnostics.push_back({.kind = SkillScanDiagnosticKind::duplicate_overridden,
                                        .source = scope.kind,
                                        .name = name,
                                        .path = match.path,
                                        .previous_path = std::move(replaced->path),
                                        .message = std::string(kSkillDuplicateMessage)});
        }
      }
    }
  }
  co_return report;
}

base::Json skill_event_summary(const SkillPackage& package) {
  return {{"name", package.name},
          {"description", package.description},
          {"path", package.path},
          {"activated", package.body.has_value()}};
}

void publish_skill_activation_event(context::AgentContext& context, const SkillPackage& package) {
  if (!package.body) return;
  context.publish_event(core::AgentEvent("skill_activated", {{"name", package.name},
                                                             {"description", package.description},
                                                             {"path", package.path},
                                                             {"body_bytes", package.body->size()},
                                                             {"metadata", package.metadata}}));
}

base::Json SkillDiscoveryCapability::skills_scanned_payload() const {
  base::Json packages = base::Json::array();
  for (const auto& package : registry_.packages()) packages.push_back(skill_event_summary(package));
  base::Json diagnostics = base::Json::array();
  for (const auto& diagnostic : diagnostics_) diagnostics.push_back(diagnostic.to_json());
  return {{"package_count", registry_.size()}, {"packages", std::move(packages)}, {"diagnostics", std::move(diagnostics)}};
}

runtime::CapabilitySpec SkillDiscoveryCapability::spec() const {
  runtime::CapabilitySpec spec{std::string(kSkillDiscoveryCapabilityId)};
  spec.description = "Registers discovered skill markdown files as relaxed context paths.";
  return spec;
}

runtime::CapabilityTask<void> SkillDiscoveryCapability::on_run_start_with_context(runtime::AgentRunState&,
                                                                                  runtime::AgentContext& context) const {
  context.publish_event(core::AgentEvent("skills_scanned", skills_scanned_payload()));
  for (const auto& package : registry_.packages()) publish_skill_activation_event(context, package);
  co_return runtime::CapabilityResult<void>{};
}

runtime::CapabilityTask<model::MessageHistory> SkillDiscoveryCapability::prepare_model_messages_with_context(
    runtime::AgentRunState&, runtime::AgentContext& context, model::MessageHistory messages) const {
  registry_.register_relaxed_view_patterns(context.tool_config);
  co_return messages;
}

}  // namespace quorvantis::bundles
