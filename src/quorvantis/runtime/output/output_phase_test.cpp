#include "quorvantis/runtime/output/output_phase.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/runtime/loop/response_phases.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::runtime {
namespace {

using base::Json;
using Log = std::shared_ptr<std::vector<std::string>>;

// Logs the validation hooks it sees and answers them as scripted; `replace` sets the structured
// output in its validate hook.
class ValidationHooks final : public AgentCapability {
 public:
  ValidationHooks(std::string id, Log log) : id_(std::move(id)), log_(std::move(log)) {}
  std::optional<CapabilityError> before_error, validate_error, after_error;
  std::optional<Json> replace;

  CapabilitySpec spec() const override { return CapabilitySpec(id_); }
  CapabilityTask<void> before_output_validation_with_context(AgentRunState&, AgentContext&,
                                                             const std::string& text) const override {
    co_return note("before " + text, before_error);
  }
  CapabilityTask<void> validate_output_with_context(AgentRunState& state, AgentContext&,
                                                    const std::string& text) const override {
    if (replace) state.structured_output = replace;
    co_return note("validate " + text, validate_error);
  }
  CapabilityTask<void> after_output_validation_with_context(AgentRunState&, AgentContext&,
                                                            const std::string& text) const override {
    co_return note("after " + text, after_error);
  }

 private:
  CapabilityResult<void> note(std::string entry, const std::optional<CapabilityError>& error) const {
    log_->push_back(id_ + ":" + entry);
    if (error) return std::unexpected(*error);
    return {};
  }
  std::string id_;
  Log log_;
};

class ScriptedValidator final : public OutputValidator {
 public:
  ScriptedValidator(std::string id, Log log, std::optional<OutputValidationError> error = std::nullopt)
      : id_(std::move(id)), log_(std::move(log)), error_(std::move(error)) {}
  boost::asio::awaitable<OutputResult<void>> validate(const context::AgentRunState& state,
                                                      const OutputValue& value) const override {
    log_->push_back(id_ + ":validator " + value.as_text() +
                    (state.structured_output ? " structured" : " plain"));
    if (error_) co_return std::unexpected(*error_);
    co_return OutputResult<void>{};
  }

 private:
  std::string id_;
  Log log_;
  std::optional<OutputValidationError> error_;
};

Agent agent_with(std::optional<OutputSchema> schema) {
  Agent agent(std::make_shared<model::TestModel>(model::TestModel::with_text("ok")));
  if (schema) agent = std::move(agent).with_output_schema(std::move(*schema));
  return agent;
}

OutputSchema answer_schema() {
  return OutputSchema("answer", Json{{"type", "object"}, {"required", {"n"}}, {"properties", {{"n", {{"type", "integer"}}}}}});
}

CapabilityResult<void> validate(const Agent& agent, AgentRunState& state, std::string text) {
  AgentContext context;
  return async::block_on(validate_final_output(agent, agent.resolve_order(), state, context, std::move(text)));
}

TEST(OutputPhase, OrderOfHooksAndValidators) {
  auto log = test_support::new_log();
  auto hooks = std::make_shared<ValidationHooks>("cap", log);
  Agent agent = agent_with(answer_schema())
                    .with_capability(hooks)
                    .with_output_validator(std::make_shared<ScriptedValidator>("v1", log))
                    .with_output_validator(std::make_shared<ScriptedValidator>("v2", log));
  AgentRunState state;
  ASSERT_TRUE(validate(agent, state, "{\"n\": 1}"));
  EXPECT_EQ(*log, (std::vector<std::string>{"cap:before {\"n\": 1}", "v1:validator {\"n\":1} structured",
                                            "v2:validator {\"n\":1} structured", "cap:validate {\"n\":1}",
                                            "cap:after {\"n\":1}"}));
  EXPECT_EQ(state.structured_output, (Json{{"n", 1}}));

  // Without a schema the text is the output and no structured value stays.
  Agent plain = agent_with(std::nullopt);
  ASSERT_TRUE(validate(plain, state, "free text"));
  EXPECT_EQ(state.structured_output, std::nullopt);
}

TEST(OutputPhase, FailuresAndRetries) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<OutputValidationError> first_validator;
    std::optional<CapabilityError> before;
    CapabilityError::Kind kind;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"not JSON", "nope", std::nullopt, std::nullopt, CapabilityError::Kind::retry, {"cap:before nope"}},
      {"schema violation", "{\"n\": \"x\"}", std::nullopt, std::nullopt, CapabilityError::Kind::retry,
       {"cap:before {\"n\": \"x\"}"}},
      {"validator fails for good", "{\"n\": 1}", OutputValidationError::failed("no"), std::nullopt,
       CapabilityError::Kind::failed, {"cap:before {\"n\": 1}", "v1:validator {\"n\":1} structured"}},
      {"validator asks again", "{\"n\": 1}", OutputValidationError::retry("again"), std::nullopt,
       CapabilityError::Kind::retry, {"cap:before {\"n\": 1}", "v1:validator {\"n\":1} structured"}},
      {"before hook retries", "{\"n\": 1}", std::nullopt, CapabilityError::retry("hook"), CapabilityError::Kind::retry,
       {"cap:before {\"n\": 1}"}},
  };
  for (const auto& c : cases) {
    auto log = test_support::new_log();
    auto hooks = std::make_shared<ValidationHooks>("cap", log);
    hooks->before_error = c.before;
    Agent agent = agent_with(answer_schema())
                      .with_capability(hooks)
                      .with_output_validator(std::make_shared<ScriptedValidator>("v1", log, c.first_validator))
                      .with_output_validator(std::make_shared<ScriptedValidator>("v2", log));
    AgentRunState state;
    state.structured_output = Json("earlier");
    const auto result = validate(agent, state, c.text);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    EXPECT_EQ(*log, c.log) << c.name;
    // A rejected value never stays in the run state.
    EXPECT_EQ(state.structured_output, Json("earlier")) << c.name;
  }
}

TEST(OutputPhase, AValidateHookMayReplaceTheStructuredValue) {
  auto log = test_support::new_log();
  auto hooks = std::make_shared<ValidationHooks>("cap", log);
  hooks->replace = Json{{"n", 2}};
  Agent agent = agent_with(answer_schema()).with_capability(hooks);
  AgentRunState state;
  AgentContext context;
  const auto output =
      async::block_on(validate_output_value(agent, agent.resolve_order(), state, context, OutputValue::json(Json{{"n", 1}})));
  ASSERT_TRUE(output);
  EXPECT_EQ(output->text, "{\"n\":1}");
  EXPECT_EQ(output->structured, (Json{{"n", 2}}));
  EXPECT_EQ(state.structured_output, (Json{{"n", 2}}));
}

}  // namespace
}  // namespace quorvantis::runtime
