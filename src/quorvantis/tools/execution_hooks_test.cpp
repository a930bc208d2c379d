#include "quorvantis/tools/execution_hooks.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::tools {
namespace {

using base::Json;

// Records "<label>:before" and "<label>:after" into a shared log; vetoes when asked.
class RecordingHook : public ToolExecutionHook {
 public:
  RecordingHook(std::string label, std::shared_ptr<std::vector<std::string>> log, bool veto = false)
      : label_(std::move(label)), log_(std::move(log)), veto_(veto) {}

  asio::awaitable<std::optional<ToolError>> before_execution(const ToolContext&, const model::ToolCallPart& call,
                                                             const Json&) const override {
    log_->push_back(label_ + ":before");
    if (veto_) co_return ToolError::user_error(call.name, label_ + " vetoed");
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<ToolError>> after_execution(const ToolContext&, const model::ToolCallPart&,
                                                            ToolExecutionOutcome& outcome) const override {
    log_->push_back(label_ + ":after");
    // Each hook sees what the previous one left.
    if (outcome) outcome->value = outcome->value.get<std::string>() + label_;
    if (veto_) co_return ToolError::execution("t", label_);
    co_return std::nullopt;
  }

 private:
  std::string label_;
  std::shared_ptr<std::vector<std::string>> log_;
  bool veto_;
};

using Log = std::shared_ptr<std::vector<std::string>>;

ToolExecutionHooks hooks_with(const Log& log, std::vector<std::pair<std::string, std::string>> entries,
                              std::string veto = "") {
  ToolExecutionHooks hooks;
  for (auto& [tool, label] : entries) {
    auto hook = std::make_shared<RecordingHook>(label, log, label == veto);
    if (tool.empty()) {
      hooks.add(hook);
    } else {
      hooks.add_for_tool(tool, hook);
    }
  }
  return hooks;
}

TEST(ToolExecutionHooks, WalkOrder) {
  auto log = std::make_shared<std::vector<std::string>>();
  const auto hooks = hooks_with(log, {{"", "g1"}, {"read", "t1"}, {"", "g2"}, {"read", "t2"}, {"write", "w"}});
  const auto call = test_support::call_of("c", "read");
  ToolExecutionOutcome outcome = ToolResult(Json(""));
  auto [before, after] = async::run_local([&]() -> asio::awaitable<std::pair<bool, bool>> {
    auto b = co_await hooks.run_before(ToolContext(), call, Json());
    auto a = co_await hooks.run_after_mutating(ToolContext(), call, outcome);
    co_return std::pair{b.has_value(), a.has_value()};
  }());
  EXPECT_FALSE(before || after);
  EXPECT_EQ(*log, (std::vector<std::string>{"g1:before", "g2:before", "t1:before", "t2:before", "t1:after",
                                            "t2:after", "g1:after", "g2:after"}));
  EXPECT_EQ(outcome->value, "t1t2g1g2");
}

TEST(ToolExecutionHooks, FirstErrorStopsTheWalk) {
  auto log = std::make_shared<std::vector<std::string>>();
  const auto hooks = hooks_with(log, {{"", "g1"}, {"", "g2"}, {"read", "t1"}}, "g2");
  const auto call = test_support::call_of("c", "read");
  auto before = async::run_local(hooks.run_before(ToolContext(), call, Json()));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->message(), "g2 vetoed");
  EXPECT_EQ(*log, (std::vector<std::string>{"g1:before", "g2:before"}));

  log->clear();
  ToolExecutionOutcome outcome = ToolResult(Json(""));
  auto after = async::run_local(hooks.run_after_mutating(ToolContext(), call, outcome));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*log, (std::vector<std::string>{"t1:after", "g1:after", "g2:after"}));
}

TEST(ToolExecutionHooks, SelectAndExtend) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto hooks = hooks_with(log, {{"", "g"}, {"read", "r1"}, {"write", "w"}});
  const auto selected = hooks.select_for_tools(std::vector<std::string>{"read", "read", "missing"});
  EXPECT_EQ(selected.hooks().size(), 1u);
  ASSERT_EQ(selected.tool_hooks().size(), 1u);
  EXPECT_EQ(selected.tool_hooks().at("read").size(), 1u);

  hooks.extend(hooks_with(log, {{"", "g2"}, {"read", "r2"}, {"new", "n"}}));
  const auto call = test_support::call_of("c", "read");
  (void)async::run_local(hooks.run_before(ToolContext(), call, Json()));
  EXPECT_EQ(*log, (std::vector<std::string>{"g:before", "g2:before", "r1:before", "r2:before"}));
  EXPECT_EQ(hooks.tool_hooks().at("new").size(), 1u);
}

}  // namespace
}  // namespace quorvantis::tools
