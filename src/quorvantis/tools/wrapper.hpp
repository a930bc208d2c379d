#pragma once
// The pattern every single-inner combinator shares: a wrapper toolset that forwards to its inner
// toolset and transforms the tools (and, for some, the instructions) it hands out, and a wrapper
// tool that forwards every operation to the tool it wraps. Combinators override only what they
// change.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/tools/toolset.hpp"

namespace quorvantis::tools {

class WrapperTool : public Tool {
 public:
  explicit WrapperTool(ToolPtr inner) : inner_(std::move(inner)) {}

  std::string name() const override { return inner_->name(); }
  std::optional<std::string> description() const override { return inner_->description(); }
  base::Json parameters_schema() const override { return inner_->parameters_schema(); }
  base::JsonObject metadata() const override { return inner_->metadata(); }
  std::optional<std::uint64_t> max_retries() const override { return inner_->max_retries(); }
  std::optional<std::uint64_t> timeout_ms() const override { return inner_->timeout_ms(); }
  std::optional<base::Json> return_schema() const override { return inner_->return_schema(); }
  std::optional<bool> strict_schema() const override { return inner_->strict_schema(); }
  std::optional<bool> sequential() const override { return inner_->sequential(); }
  bool is_available(const context::AgentContext& context) const override { return inner_->is_available(context); }
  std::optional<std::string> capability_grant_name() const override { return inner_->capability_grant_name(); }
  CodeactEligibility codeact_eligibility(const context::AgentContext& context) const override {
    return inner_->codeact_eligibility(context);
  }
  std::set<std::string> framework_context_capabilities() const override {
    return inner_->framework_context_capabilities();
  }
  asio::awaitable<ToolOutcome> call(ToolContext context, base::Json arguments) const override;
  asio::awaitable<std::expected<PreprocessOutcome, ToolError>> preprocess_user_input(ToolContext context,
                                                                                    base::Json input) const override;
  // `definition` stays the interface default over the wrapper's own answers.
  std::optional<model::ToolDefinition> prepare_definition(const context::AgentContext& context,
                                                          model::ToolDefinition definition) const override {
    return inner_->prepare_definition(context, std::move(definition));
  }

  const ToolPtr& inner() const { return inner_; }

 private:
  ToolPtr inner_;
};

class WrapperToolset : public Toolset {
 public:
  std::string name() const override { return name_; }
  std::optional<std::string> id() const override { return id_; }
  std::vector<ToolPtr> get_tools() const override { return transform_tools(inner_->get_tools()); }
  std::optional<std::uint64_t> max_retries() const override { return inner_->max_retries(); }
  std::optional<std::uint64_t> timeout_ms() const override { return inner_->timeout_ms(); }
  std::vector<ToolInstruction> get_instructions() const override {
    return transform_instructions(inner_->get_instructions());
  }
  ToolsetLifecyclePolicy lifecycle_policy() const override { return inner_->lifecycle_policy(); }
  asio::awaitable<PreparationOutcome> prepare_with_context(const context::AgentContext& context) const override;
  asio::awaitable<LifecycleOutcome> enter_with_context(const context::AgentContext& context) const override;
  asio::awaitable<LifecycleOutcome> exit_with_context(const context::AgentContext& context) const override;

  const ToolsetPtr& inner() const { return inner_; }

 protected:
  // `name_suffix` and `id_suffix` make "{inner name}{name_suffix}" and "{inner id}{id_suffix}".
  WrapperToolset(ToolsetPtr inner, std::string_view name_suffix, std::string_view id_suffix);
  // A wrapper that names itself.
  struct OwnName {};
  WrapperToolset(ToolsetPtr inner, OwnName, std::string name, std::optional<std::string> id)
      : inner_(std::move(inner)), name_(std::move(name)), id_(std::move(id)) {}

  virtual std::vector<ToolPtr> transform_tools(std::vector<ToolPtr> tools) const = 0;
  virtual std::vector<ToolInstruction> transform_instructions(std::vector<ToolInstruction> instructions) const {
    return instructions;
  }
  // The inner report under the wrapper's name and id, with the given counts.
  ToolsetLifecycleReport wrapper_report(ToolsetLifecycleReport report, std::size_t tool_count,
                                        std::size_t instruction_count) const;

  // The key a wrapped tool records: the inner toolset's id, else its name.
  std::string inner_toolset_key() const;

 private:
  ToolsetPtr inner_;
  std::string name_;
  std::optional<std::string> id_;
};

}  // namespace quorvantis::tools
