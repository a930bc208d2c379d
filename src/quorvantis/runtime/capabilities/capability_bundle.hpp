#pragma once
// A capability bundle packages what one feature adds to an agent (hooks, stream observers,
// instructions, tools, settings, request parameters, output functions and validators, usage
// limits). `Agent::with_capability_bundle` takes it apart; the bundle itself does nothing in a run.

#include <optional>
#include <string>
#include <vector>

#include "quorvantis/model/adapter.hpp"
#include "quorvantis/model/settings.hpp"
#include "quorvantis/runtime/capabilities/capability.hpp"
#include "quorvantis/runtime/vocabulary/dynamic_instruction.hpp"
#include "quorvantis/runtime/vocabulary/output.hpp"
#include "quorvantis/tools/registry.hpp"
#include "quorvantis/usage/limits.hpp"

namespace quorvantis::runtime {

using OutputFunctionPtr = std::shared_ptr<const OutputFunction>;
using OutputValidatorPtr = std::shared_ptr<const OutputValidator>;

// Every answer is a new value; lists hold new references to the same shared objects.
class CapabilityBundle {
 public:
  virtual ~CapabilityBundle() = default;

  virtual const std::string& name() const = 0;
  virtual CapabilitySpec spec() const = 0;
  virtual std::vector<CapabilityPtr> hooks() const = 0;
  virtual std::vector<CapabilityPtr> stream_observers() const = 0;
  virtual std::vector<std::string> get_instructions() const = 0;
  virtual std::vector<DynamicInstructionPtr> dynamic_instructions() const = 0;
  virtual std::optional<tools::ToolRegistry> get_tools() const = 0;
  virtual std::optional<model::ModelSettings> model_settings() const = 0;
  virtual std::optional<model::ModelRequestParameters> request_params() const = 0;
  virtual std::vector<OutputFunctionPtr> output_functions() const = 0;
  virtual std::vector<OutputValidatorPtr> output_validators() const = 0;
  virtual std::optional<usage::UsageLimits> usage_limits() const = 0;
};

using CapabilityBundlePtr = std::shared_ptr<const CapabilityBundle>;

// The one bundle: a plain record filled by its builders (and by direct appends to the lists that
// have no builder), answered by copying. Read-only once built.
class StaticCapabilityBundle final : public CapabilityBundle {
 public:
  explicit StaticCapabilityBundle(std::string name) : name_(std::move(name)) {}

  StaticCapabilityBundle with_hook(CapabilityPtr hook) &&;
  // Replaces a tool of the same name.
  StaticCapabilityBundle with_tool(tools::ToolPtr tool) &&;
  // Replaces earlier settings whole.
  StaticCapabilityBundle with_model_settings(model::ModelSettings settings) &&;
  // Replaces earlier parameters whole.
  StaticCapabilityBundle with_request_params(model::ModelRequestParameters params) &&;
  StaticCapabilityBundle with_output_function(OutputFunctionPtr function) &&;
  StaticCapabilityBundle with_output_validator(OutputValidatorPtr validator) &&;

  const std::string& name() const override { return name_; }
  // The set spec, else one whose id is the bundle's name.
  CapabilitySpec spec() const override;
  std::vector<CapabilityPtr> hooks() const override { return hooks_; }
  std::vector<CapabilityPtr> stream_observers() const override { return stream_observers_; }
  std::vector<std::string> get_instructions() const override { return instructions_; }
  std::vector<DynamicInstructionPtr> dynamic_instructions() const override { return dynamic_instructions_; }
  // Absent when the registry holds neither a tool nor an instruction.
  std::optional<tools::ToolRegistry> get_tools() const override;
  std::optional<model::ModelSettings> model_settings() const override { return model_settings_; }
  std::optional<model::ModelRequestParameters> request_params() const override { return request_params_; }
  std::vector<OutputFunctionPtr> output_functions() const override { return output_functions_; }
  std::vector<OutputValidatorPtr> output_validators() const override { return output_validators_; }
  std::optional<usage::UsageLimits> usage_limits() const override { return usage_limits_; }

  tools::ToolRegistry tools_;
  std::optional<model::ModelSettings> model_settings_;
  std::optional<model::ModelRequestParameters> request_params_;
  std::optional<usage::UsageLimits> usage_limits_;
  std::string name_;
  std::vector<CapabilityPtr> hooks_;
  std::vector<CapabilityPtr> stream_observers_;
  std::vector<std::string> instructions_;
  std::vector<DynamicInstructionPtr> dynamic_instructions_;
  std::vector<OutputFunctionPtr> output_functions_;
  std::vector<OutputValidatorPtr> output_validators_;
  std::optional<CapabilitySpec> spec_;
};

}  // namespace quorvantis::runtime
