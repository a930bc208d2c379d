#pragma once
// Skills: directories holding a SKILL.md (YAML front matter naming and describing the skill, then
// Markdown instructions). They are found in an environment by scanning scopes of rising precedence,
// kept in a registry by name, offered to the model as a tool-less toolset whose instruction lists
// them, and announced to each run by the discovery capability, which also lets `view` read their
// Markdown files whole.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/config.hpp"
#include "quorvantis/environment/error.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/runtime/capabilities/capability.hpp"
#include "quorvantis/tools/toolset.hpp"

namespace quorvantis::bundles {

// Ascending precedence: a later kind's skill replaces an earlier kind's of the same name.
enum class SkillSourceKind : std::uint8_t { built_in, user_shared, user_tool, workspace_shared, workspace_tool, custom };

std::string_view skill_source_kind_name(SkillSourceKind kind);
std::optional<SkillSourceKind> parse_skill_source_kind(std::string_view name);

struct SkillSourceScope {
  std::string root;
  std::vector<std::string> directories;
  SkillSourceKind kind = SkillSourceKind::custom;

  // A custom scope over ".agents/skills" and "skills" below the root.
  static SkillSourceScope custom(std::string root);
};

struct SkillPackage {
  std::string name;
  std::string description;
  std::string path;
  std::optional<std::string> body;
  base::JsonObject metadata;

  // "- name: description (path)"
  std::string summary_line() const;
  // "body" left out when absent, "metadata" when empty.
  base::Json to_json() const;

  bool operator==(const SkillPackage&) const = default;
};

class SkillRegistry {
 public:
  std::optional<SkillPackage> get(std::string_view name) const;
  // Stores the package under its name; answers the package it replaced.
  std::optional<SkillPackage> insert(SkillPackage package);
  // In name (byte) order.
  std::vector<SkillPackage> packages() const;
  bool is_empty() const { return packages_.empty(); }
  std::size_t size() const { return packages_.size(); }

  // A static toolset "skills" without tools whose one dynamic instruction lists the skills.
  tools::ToolsetPtr toolset() const;
  std::string toolset_instruction() const;
  // One relaxed view pattern per skill directory under the owner "skills:markdown"; none removes it.
  void register_relaxed_view_patterns(context::ToolConfig& tool_config) const;

  // {"packages": {name: package}}
  base::Json to_json() const;

  bool operator==(const SkillRegistry&) const = default;

 private:
  std::map<std::string, SkillPackage, std::less<>> packages_;
};

enum class SkillScanDiagnosticKind : std::uint8_t { duplicate_overridden, invalid_skill, unreadable_skill };

struct SkillScanDiagnostic {
  SkillScanDiagnosticKind kind = SkillScanDiagnosticKind::invalid_skill;
  SkillSourceKind source = SkillSourceKind::custom;
  std::optional<std::string> name{};
  std::string path;
  std::optional<std::string> previous_path{};
  std::string message;

  base::Json to_json() const;
  bool operator==(const SkillScanDiagnostic&) const = default;
};

struct SkillScanReport {
  SkillRegistry registry;
  std::vector<SkillScanDiagnostic> diagnostics;

  SkillRegistry into_registry() && { return std::move(registry); }
  // "diagnostics" left out when empty.
  base::Json to_json() const;
};

class SkillError {
 public:
  enum class Kind : std::uint8_t { environment, missing_frontmatter, invalid_frontmatter, missing_field };

  static SkillError environment(environment::EnvironmentError error) { return SkillError(std::move(error)); }
  static SkillError missing_frontmatter() { return {Kind::missing_frontmatter, {}}; }
  static SkillError invalid_frontmatter(std::string message) { return {Kind::invalid_frontmatter, std::move(message)}; }
  static SkillError missing_field(std::string field) { return {Kind::missing_field, std::move(field)}; }

  Kind kind() const { return kind_; }
  std::string display() const;

 private:
  SkillError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  explicit SkillError(environment::EnvironmentError error)
      : kind_(Kind::environment), environment_error_(std::move(error)) {}

  Kind kind_;
  std::string text_;
  std::optional<environment::EnvironmentError> environment_error_;
};

template <class T>
using SkillResult = std::expected<T, SkillError>;

// The front matter as read: every key but name and description lands in `metadata`.
struct SkillFrontmatter {
  std::optional<std::string> name{};
  std::optional<std::string> description;
  base::JsonObject metadata;
};

// A front matter expanding to more YAML nodes than this (aliases counted at each use) is refused.
inline constexpr std::size_t kSkillFrontmatterNodeLimit = 10000;
// Sequences and maps nested deeper than this are refused (a self-referring alias nests forever).
// Half the depth stored JSON is read back to, leaving room for the records that carry the metadata.
inline constexpr std::size_t kSkillFrontmatterDepthLimit = 64;

// YAML 1.2 core schema to JSON; non-finite numbers (an overflowing 1e999 too) stay strings, non-string keys
// become their text. Text that is not UTF-8 is refused.
SkillResult<SkillFrontmatter> parse_skill_frontmatter(std::string_view yaml);
SkillResult<SkillPackage> parse_skill_markdown(std::string path, std::string_view markdown);

std::string join_path(std::string_view root, std::string_view child);
std::string regex_escape(std::string_view text);

// The scopes in precedence order, each directory globbed for "*/SKILL.md" one level down.
boost::asio::awaitable<SkillResult<SkillScanReport>> scan_skills(
    std::shared_ptr<environment::EnvironmentProvider> environment, std::vector<SkillSourceScope> scopes,
    bool fail_on_error);

// {"name", "description", "path", "activated"}
base::Json skill_event_summary(const SkillPackage& package);
// Publishes "skill_activated" for a package with a body; nothing otherwise.
void publish_skill_activation_event(context::AgentContext& context, const SkillPackage& package);

inline constexpr std::string_view kSkillsToolsetName = "skills";
inline constexpr std::string_view kSkillsRelaxedPatternOwner = "skills:markdown";
inline constexpr std::string_view kSkillDiscoveryCapabilityId = "quorvantis.skills.discovery";

// Announces the registry's skills at every run start and keeps their Markdown files relaxed for
// `view` before every model request.
class SkillDiscoveryCapability final : public runtime::AgentCapability {
 public:
  bool hooks_checkpoints() const override { return false; }
  explicit SkillDiscoveryCapability(SkillRegistry registry, std::vector<SkillScanDiagnostic> diagnostics = {})
      : registry_(std::move(registry)), diagnostics_(std::move(diagnostics)) {}

  const SkillRegistry& registry() const { return registry_; }
  const std::vector<SkillScanDiagnostic>& diagnostics() const { return diagnostics_; }
  base::Json skills_scanned_payload() const;

  runtime::CapabilitySpec spec() const override;
  runtime::CapabilityTask<void> on_run_start_with_context(runtime::AgentRunState& state,
                                                          runtime::AgentContext& context) const override;
  runtime::CapabilityTask<model::MessageHistory> prepare_model_messages_with_context(
      runtime::AgentRunState& state, runtime::AgentContext& context, model::MessageHistory messages) const override;

 private:
  SkillRegistry registry_;
  std::vector<SkillScanDiagnostic> diagnostics_;
};

}  // namespace quorvantis::bundles
