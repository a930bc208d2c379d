#include "quorvantis/runtime/capabilities/capability_bundle.hpp"

namespace quorvantis::runtime {

StaticCapabilityBundle StaticCapabilityBundle::with_hook(CapabilityPtr hook) && {
  hooks_.push_back(std::move(hook));
  return std::move(*this);
}

StaticCapabilityBundle StaticCapabilityBundle::with_tool(tools::ToolPtr tool) && {
  tools_.insert(std::move(tool));
  return std::move(*this);
}

StaticCapabilityBundle StaticCapabilityBundle::with_model_settings(model::ModelSettings settings) && {
  model_settings_ = std::move(settings);
  return std::move(*this);
}

StaticCapabilityBundle StaticCapabilityBundle::with_request_params(model::ModelRequestParameters params) && {
  request_params_ = std::move(params);
  return std::move(*this);
}

StaticCapabilityBundle StaticCapabilityBundle::with_output_function(OutputFunctionPtr function) && {
  output_functions_.push_back(std::move(function));
  return std::move(*this);
}

StaticCapabilityBundle StaticCapabilityBundle::with_output_validator(OutputValidatorPtr validator) && {
  output_validators_.push_back(std::move(validator));
  return std::move(*this);
}

CapabilitySpec StaticCapabilityBundle::spec() const {
  if (spec_) return *spec_;
  return CapabilitySpec(name_);
}

std::optional<tools::ToolRegistry> StaticCapabilityBundle::get_tools() const {
  if (tools_.size() == 0 && tools_.get_instructions().empty()) return std::nullopt;
  return tools_;
}

}  // namespace quorvantis::runtime
