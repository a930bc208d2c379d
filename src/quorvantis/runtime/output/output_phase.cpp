#include "quorvantis/runtime/output/output_phase.hpp"

#include "quorvantis/base/expected.hpp"

namespace quorvantis::runtime {
namespace {

// Awaits `invoke(capability)` for each capability in the validation order; the first error stops.
template <class Invoke>
CapabilityTask<void> for_each_validation_hook(const CapabilityOrder& order, Invoke invoke) {
  auto ordered = order.for_validation();
  if (!ordered) co_return base::forward_error(std::move(ordered));
  for (const auto& capability : **ordered) {
    auto result = co_await invoke(*capability);
    if (!result) co_return base::forward_error(std::move(result));
  }
  co_return CapabilityResult<void>{};
}

CapabilityError from_validator(const OutputValidationError& error) {
  return error.kind == OutputValidationError::Kind::failed ? CapabilityError::failed(error.message)
                                                           : CapabilityError::retry(error.message);
}

}  // namespace

CapabilityTask<void> call_before_output_validation(const CapabilityOrder& order, AgentRunState& state,
                                                   AgentContext& context, const std::string& text) {
  return for_each_validation_hook(order, [&state, &context, &text](const AgentCapability& capability) {
    return capability.before_output_validation_with_context(state, context, text);
  });
}

CapabilityTask<FinalOutput> validate_output_value(const Agent& agent, const CapabilityOrder& order,
                                                  AgentRunState& state, AgentContext& context, OutputValue value) {
  const std::string text = value.as_text();
  std::optional<base::Json> previous = std::move(state.structured_output);
  const auto* json = value.json_value();
  state.structured_output = json ? std::optional<base::Json>(*json) : std::nullopt;
  const auto rejected = [&](CapabilityError error) {
    state.structured_output = std::move(previous);
    return std::unexpected(std::move(error));
  };

  for (const auto& validator : agent.output_validators) {
    auto checked = co_await validator->validate(state, value);
    if (!checked) co_return rejected(from_validator(checked.error()));
  }
  if (order.without_hooks()) co_return FinalOutput{text, state.structured_output};
  const auto validate = [&state, &context, &text](const AgentCapability& capability) {
    return capability.validate_output_with_context(state, context, text);
  };
  if (auto validated = co_await for_each_validation_hook(order, validate); !validated) {
    co_return rejected(std::move(validated.error()));
  }
  const auto after = [&state, &context, &text](const AgentCapability& capability) {
    return capability.after_output_validation_with_context(state, context, text);
  };
  if (auto done = co_await for_each_validation_hook(order, after); !done) co_return rejected(std::move(done.error()));
  co_return FinalOutput{text, state.structured_output};
}

CapabilityTask<void> validate_final_output(const Agent& agent, const CapabilityOrder& order, AgentRunState& state,
                                           AgentContext& context, std::string text) {
  if (!order.without_hooks()) {
    if (auto before = co_await call_before_output_validation(order, state, context, text); !before) {
      co_return base::forward_error(std::move(before));
    }
  }
  auto parsed = validation::parse_output(text, agent.output_schema);
  if (!parsed) co_return std::unexpected(CapabilityError::retry(std::move(parsed.error().message)));
  OutputValue value = std::move(*parsed);
  auto validated = co_await validate_output_value(agent, order, state, context, std::move(value));
  if (!validated) co_return base::forward_error(std::move(validated));
  co_return CapabilityResult<void>{};
}

}  // namespace quorvantis::runtime
