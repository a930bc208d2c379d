#include "quorvantis/runtime/capabilities/capability_bundle.hpp"

#include <gtest/gtest.h>

#include "quorvantis/runtime/capabilities/capability_ordering.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"

namespace quorvantis::runtime {
namespace {

TEST(StaticCapabilityBundle, NameOnlyAnswersNothing) {
  const StaticCapabilityBundle bundle("only-name");
  EXPECT_EQ(bundle.name(), "only-name");
  EXPECT_EQ(bundle.spec().id, "only-name");
  EXPECT_FALSE(bundle.get_tools());
  EXPECT_FALSE(bundle.model_settings());
  EXPECT_FALSE(bundle.request_params());
  EXPECT_FALSE(bundle.usage_limits());
  EXPECT_TRUE(bundle.hooks().empty());
  EXPECT_TRUE(bundle.stream_observers().empty());
  EXPECT_TRUE(bundle.get_instructions().empty());
  EXPECT_TRUE(bundle.dynamic_instructions().empty());
  EXPECT_TRUE(bundle.output_functions().empty());
  EXPECT_TRUE(bundle.output_validators().empty());
}

TEST(StaticCapabilityBundle, InstructionsAloneStillGiveARegistry) {
  StaticCapabilityBundle bundle("notes");
  bundle.tools_.insert_instruction(tools::ToolInstruction("notes", "keep notes short"));
  const auto registry = bundle.get_tools();
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_EQ(registry->get_instructions().size(), 1u);
}

TEST(StaticCapabilityBundle, BuildersReplaceOrAppend) {
  auto log = test_support::new_log();
  auto hook = std::make_shared<test_support::ScriptedCapability>("hook", log);
  model::ModelSettings first;
  first.max_tokens = 1;
  model::ModelSettings second;
  second.temperature = 0.2;
  auto bundle = StaticCapabilityBundle("b")
                    .with_model_settings(first)
                    .with_model_settings(second)
                    .with_hook(hook)
                    .with_hook(hook);
  EXPECT_EQ(bundle.model_settings(), second);
  ASSERT_EQ(bundle.hooks().size(), 2u);
  EXPECT_EQ(bundle.hooks()[0], bundle.hooks()[1]);
  // The same hook twice is one id twice.
  auto ordered = resolve_capability_order(bundle.hooks());
  ASSERT_FALSE(ordered);
  EXPECT_EQ(ordered.error().display(), "capability id 'hook' is duplicated");

  // The bundle's own spec does not depend on its hooks.
  bundle.spec_ = CapabilitySpec("custom").with_ordering({{"x"}, {}});
  EXPECT_EQ(bundle.spec().id, "custom");
  EXPECT_EQ(bundle.hooks()[0]->spec().id, "hook");
}

}  // namespace
}  // namespace quorvantis::runtime
