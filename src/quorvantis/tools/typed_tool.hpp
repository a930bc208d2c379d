#pragma once
// A tool made from an asynchronous function and a typed argument record: the record's schema,
// generated once, is the parameter schema, and a call decodes the model's arguments into the
// record before running the function. Decoding is the only argument check a typed tool makes.
//
// Include this header in the file that builds the tool: the record's codec and schema are
// instantiated there.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/base/record_codec.hpp"
#include "quorvantis/tools/schema.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::tools {

// The arguments of a tool that takes none: any object (keys ignored) or an empty array.
struct EmptyToolArgs {
  static base::Json json_schema() {
    return {{"type", "object"}, {"description", "Empty object arguments for tools without input fields."}};
  }
};

using AvailabilityFunction = std::function<bool(const context::AgentContext&)>;
using EligibilityFunction = std::function<CodeactEligibility(const context::AgentContext&)>;
using PrepareDefinitionFunction =
    std::function<std::optional<model::ToolDefinition>(const context::AgentContext&, model::ToolDefinition)>;
// May rewrite the arguments for the hooks after it and for decoding; an error ends the call.
using ArgumentHook = std::function<std::optional<ToolError>(const ToolContext&, base::Json&)>;
using PreprocessFunction =
    std::function<asio::awaitable<std::expected<PreprocessOutcome, ToolError>>(ToolContext, base::Json)>;

// The parts of a typed tool that do not depend on its argument record.
class TypedToolBase : public Tool {
 public:
  std::string name() const override { return name_; }
  std::optional<std::string> description() const override { return description_; }
  base::Json parameters_schema() const override { return *schema_; }
  base::JsonObject metadata() const override { return metadata_; }
  const base::JsonObject* kept_metadata() const override { return &metadata_; }
  std::optional<std::uint64_t> max_retries() const override { return max_retries_; }
  std::optional<std::uint64_t> timeout_ms() const override { return timeout_ms_; }
  std::optional<base::Json> return_schema() const override { return return_schema_; }
  std::optional<bool> strict_schema() const override { return strict_; }
  std::optional<bool> sequential() const override { return sequential_; }
  bool is_available(const context::AgentContext& context) const override {
    return is_available_ ? is_available_(context) : true;
  }
  CodeactEligibility codeact_eligibility(const context::AgentContext& context) const override {
    return codeact_eligibility_ ? codeact_eligibility_(context) : CodeactEligibility::default_;
  }
  std::optional<model::ToolDefinition> prepare_definition(const context::AgentContext& context,
                                                          model::ToolDefinition definition) const override {
    if (prepare_definition_) return prepare_definition_(context, std::move(definition));
    return definition;
  }
  asio::awaitable<std::expected<PreprocessOutcome, ToolError>> preprocess_user_input(
      ToolContext context, base::Json input) const override;
  std::set<std::string> framework_context_capabilities() const override { return framework_context_capabilities_; }

  // Settings, filled by the code that builds each tool.
  std::string name_;
  std::optional<std::string> description_;
  base::JsonObject metadata_;
  std::optional<std::uint64_t> max_retries_;
  std::optional<std::uint64_t> timeout_ms_;
  std::optional<bool> strict_;
  std::optional<bool> sequential_;
  std::optional<base::Json> return_schema_;
  AvailabilityFunction is_available_;
  EligibilityFunction codeact_eligibility_;
  PrepareDefinitionFunction prepare_definition_;
  std::vector<ArgumentHook> argument_hooks_;
  PreprocessFunction preprocess_user_input_;
  // Set only by the framework's own tools.
  std::set<std::string> framework_context_capabilities_;

 protected:
  TypedToolBase(std::string name, std::optional<std::string> description, base::Json schema);
  // Runs the argument hooks in order; the first error ends the call.
  std::optional<ToolError> run_argument_hooks(const ToolContext& context, base::Json& arguments) const;

 private:
  // Generated once; every definition copies it.
  std::shared_ptr<const base::Json> schema_;
};

// The normalised schema of Args.
template <class Args>
base::Json tool_parameters_schema() {
  base::Json schema = json_schema_of<Args>();
  normalize_tool_parameters_schema(schema);
  return schema;
}

base::Decoded<EmptyToolArgs> decode_empty_tool_args(const base::Json& json);

template <class Args>
class TypedFunctionTool final : public TypedToolBase {
 public:
  using Handler = std::function<asio::awaitable<ToolOutcome>(ToolContext, Args)>;

  TypedFunctionTool(std::string name, std::optional<std::string> description, Handler handler)
      : TypedToolBase(std::move(name), std::move(description), tool_parameters_schema<Args>()),
        handler_(std::move(handler)) {}

  TypedFunctionTool with_prepare_definition(PrepareDefinitionFunction function) && {
    prepare_definition_ = std::move(function);
    return std::move(*this);
  }

  asio::awaitable<ToolOutcome> call(ToolContext context, base::Json arguments) const override {
    if (auto error = run_argument_hooks(context, arguments)) co_return std::unexpected(std::move(*error));
    auto decoded = decode(arguments);
    if (!decoded) co_return std::unexpected(ToolError::invalid_arguments(name_, decoded.error().message));
    co_return co_await handler_(std::move(context), std::move(*decoded));
  }

 private:
  static base::Decoded<Args> decode(const base::Json& arguments) {
    if constexpr (std::is_same_v<Args, EmptyToolArgs>) {
      return decode_empty_tool_args(arguments);
    } else {
      return base::from_json<Args>(arguments);
    }
  }

  Handler handler_;
};

template <class Args>
std::shared_ptr<TypedFunctionTool<Args>> typed_tool(std::string name, std::optional<std::string> description,
                                                    typename TypedFunctionTool<Args>::Handler handler) {
  return std::make_shared<TypedFunctionTool<Args>>(std::move(name), std::move(description), std::move(handler));
}

}  // namespace quorvantis::tools
