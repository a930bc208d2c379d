#pragma once
// Toolsets made of other toolsets without touching their tools: filtering, added metadata,
// joining, renaming and prefixing names, and the approval and deferral gates. All are immutable
// after construction; wrapped tools are made afresh each time the tools are handed out.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvantis/tools/wrapper.hpp"

namespace quorvantis::tools {

inline constexpr std::string_view kDefaultApprovalReason = "configured tool approval policy";
inline constexpr std::string_view kDefaultDeferredReason = "configured deferred tool policy";

// "{prefix}_{name}", nothing trimmed or checked.
std::string prefixed_name(std::string_view prefix, std::string_view name);

class FilteredToolset final : public WrapperToolset {
 public:
  using Predicate = std::function<bool(const Tool&)>;

  FilteredToolset(ToolsetPtr inner, Predicate predicate);
  static std::shared_ptr<FilteredToolset> include_names(ToolsetPtr inner, const std::vector<std::string>& names);
  static std::shared_ptr<FilteredToolset> exclude_names(ToolsetPtr inner, const std::vector<std::string>& names);

 protected:
  std::vector<ToolPtr> transform_tools(std::vector<ToolPtr> tools) const override;

 private:
  Predicate predicate_;
};

class MetadataTool final : public WrapperTool {
 public:
  MetadataTool(ToolPtr inner, base::JsonObject metadata) : WrapperTool(std::move(inner)), metadata_(std::move(metadata)) {}
  // The inner tool's metadata with the wrapper's entries over it.
  base::JsonObject metadata() const override;

 private:
  base::JsonObject metadata_;
};

class MetadataToolset final : public WrapperToolset {
 public:
  MetadataToolset(ToolsetPtr inner, base::JsonObject metadata);
  std::vector<ToolPtr> metadata_tools(std::vector<ToolPtr> tools) const;

 protected:
  std::vector<ToolPtr> transform_tools(std::vector<ToolPtr> tools) const override { return metadata_tools(std::move(tools)); }

 private:
  base::JsonObject metadata_;
};

// Several toolsets as one. Its own name, id, retry budget and timeout; the members' are never read.
class CombinedToolset final : public Toolset {
 public:
  CombinedToolset(std::string name, std::vector<ToolsetPtr> toolsets, std::optional<std::string> id = std::nullopt,
                  std::optional<std::uint64_t> max_retries = std::nullopt,
                  std::optional<std::uint64_t> timeout_ms = std::nullopt)
      : name_(std::move(name)),
        toolsets_(std::move(toolsets)),
        id_(std::move(id)),
        max_retries_(max_retries),
        timeout_ms_(timeout_ms) {}

  std::string name() const override { return name_; }
  std::optional<std::string> id() const override { return id_; }
  std::vector<ToolPtr> get_tools() const override;
  std::optional<std::uint64_t> max_retries() const override { return max_retries_; }
  std::optional<std::uint64_t> timeout_ms() const override { return timeout_ms_; }
  std::vector<ToolInstruction> get_instructions() const override;
  // Each member in order; the first failure ends the preparation.
  asio::awaitable<PreparationOutcome> prepare_with_context(const context::AgentContext& context) const override;

 private:
  std::string name_;
  std::vector<ToolsetPtr> toolsets_;
  std::optional<std::string> id_;
  std::optional<std::uint64_t> max_retries_;
  std::optional<std::uint64_t> timeout_ms_;
};

class RenamedTool final : public WrapperTool {
 public:
  RenamedTool(std::string name, ToolPtr inner) : WrapperTool(std::move(inner)), name_(std::move(name)) {}
  std::string name() const override { return name_; }
  // Adds "original_tool_name": the inner tool's name.
  base::JsonObject metadata() const override;

 private:
  std::string name_;
};

class RenamedToolset final : public WrapperToolset {
 public:
  RenamedToolset(ToolsetPtr inner, const std::vector<std::pair<std::string, std::string>>& renames);
  // Tools without an entry stay the very same objects.
  std::vector<ToolPtr> renamed_tools(std::vector<ToolPtr> tools) const;

 protected:
  std::vector<ToolPtr> transform_tools(std::vector<ToolPtr> tools) const override { return renamed_tools(std::move(tools)); }

 private:
  std::map<std::string, std::string, std::less<>> renames_;
};

class PrefixedTool final : public WrapperTool {
 public:
  PrefixedTool(std::string prefix, ToolPtr tool);
  std::string name() const override { return name_; }

 private:
  std::string prefix_;
  std::string name_;
};

// Named "{prefix}_{inner name}", which is also its id.
class PrefixedToolset final : public WrapperToolset {
 public:
  PrefixedToolset(ToolsetPtr inner, std::string prefix);
  std::vector<ToolPtr> prefixed_tools(std::vector<ToolPtr> tools) const;
  std::vector<ToolInstruction> prefixed_instructions(std::vector<ToolInstruction> instructions) const;

 protected:
  std::vector<ToolPtr> transform_tools(std::vector<ToolPtr> tools) const override { return prefixed_tools(std::move(tools)); }
  std::vector<ToolInstruction> transform_instructions(std::vector<ToolInstruction> instructions) const override {
    return prefixed_instructions(std::move(instructions));
  }

 private:
  PrefixedToolset(ToolsetPtr inner, std::string name, std::string prefix);
  std::string prefix_;
};

// The approval and deferral gates: every tool of the inner toolset is wrapped, and each use decides
// whether the gate applies: the list names "*", the tool, its toolset's key (the inner toolset's id,
// else its name) or the string of its "bundle" metadata entry.
class GatedTool : public WrapperTool {
 public:
  GatedTool(std::string toolset, std::string reason, ToolPtr inner, std::shared_ptr<const std::set<std::string>> names)
      : WrapperTool(std::move(inner)), toolset_(std::move(toolset)), reason_(std::move(reason)), names_(std::move(names)) {}

  // The names, toolset names and bundles this gate applies to.
  const std::set<std::string>& names() const { return *names_; }

 protected:
  bool listed(const base::JsonObject& inner_metadata) const;
  const std::string& toolset_key() const { return toolset_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string toolset_;
  std::string reason_;
  std::shared_ptr<const std::set<std::string>> names_;
};

// A gated tool ends without running until a human approves the call.
class ApprovalRequiredTool final : public GatedTool {
 public:
  static constexpr std::string_view kNameSuffix = "_approval_required";
  static constexpr std::string_view kIdSuffix = ".approval_required";
  static constexpr std::string_view kDefaultReason = kDefaultApprovalReason;
  using GatedTool::GatedTool;

  // False for a tool that handles its own approvals.
  bool requires_approval() const;
  base::Json approval_request(const base::Json& arguments, base::Json reason) const;

  base::JsonObject metadata() const override;
  asio::awaitable<ToolOutcome> call(ToolContext context, base::Json arguments) const override;
};

// A deferred tool hands its calls to the host and answers with the host's result on resumption.
class DeferredTool final : public GatedTool {
 public:
  static constexpr std::string_view kNameSuffix = "_deferred";
  static constexpr std::string_view kIdSuffix = ".deferred";
  static constexpr std::string_view kDefaultReason = kDefaultDeferredReason;
  using GatedTool::GatedTool;

  bool is_deferred() const;

  base::JsonObject metadata() const override;
  asio::awaitable<ToolOutcome> call(ToolContext context, base::Json arguments) const override;
  std::optional<model::ToolDefinition> prepare_definition(const context::AgentContext& context,
                                                          model::ToolDefinition definition) const override;
};

template <class Gate>
class GatedToolset final : public WrapperToolset {
 public:
  GatedToolset(ToolsetPtr inner, const std::vector<std::string>& names)
      : WrapperToolset(std::move(inner), Gate::kNameSuffix, Gate::kIdSuffix),
        names_(std::make_shared<const std::set<std::string>>(names.begin(), names.end())) {}

  GatedToolset with_reason(std::string reason) && {
    reason_ = std::move(reason);
    return std::move(*this);
  }
  std::vector<ToolPtr> wrapped_tools(std::vector<ToolPtr> tools) const {
    const auto key = inner_toolset_key();
    for (auto& tool : tools) tool = std::make_shared<Gate>(key, reason_, std::move(tool), names_);
    return tools;
  }

 protected:
  std::vector<ToolPtr> transform_tools(std::vector<ToolPtr> tools) const override { return wrapped_tools(std::move(tools)); }

 private:
  std::string reason_{Gate::kDefaultReason};
  std::shared_ptr<const std::set<std::string>> names_;
};

using ApprovalRequiredToolset = GatedToolset<ApprovalRequiredTool>;
using DeferredToolset = GatedToolset<DeferredTool>;

}  // namespace quorvantis::tools
