#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif

// Fake tools and toolsets shared by the tools component's tests.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/tools/toolset.hpp"

namespace quorvantis::tools::test_support {

using Handler = std::function<asio::awaitable<ToolOutcome>(ToolContext, base::Json)>;

// A tool whose every answer is a settable field; `call` runs the handler (an echo by default).
class FakeTool : public Tool {
 public:
  explicit FakeTool(std::string name) : name_(std::move(name)) {}

  std::string name_;
  std::optional<std::string> description_ = "a fake tool";
  base::Json schema_ = base::Json{{"type", "object"}};
  base::JsonObject metadata_;
  std::optional<std::uint64_t> max_retries_;
  std::optional<std::uint64_t> timeout_ms_;
  std::optional<bool> sequential_;
  bool available_ = true;
  CodeactEligibility eligibility_ = CodeactEligibility::default_;
  Handler handler_;

  std::string name() const override { return name_; }
  std::optional<std::string> description() const override { return description_; }
  base::Json parameters_schema() const override { return schema_; }
  base::JsonObject metadata() const override { return metadata_; }
  const base::JsonObject* kept_metadata() const override { return &metadata_; }
  std::optional<std::uint64_t> max_retries() const override { return max_retries_; }
  std::optional<std::uint64_t> timeout_ms() const override { return timeout_ms_; }
  std::optional<bool> sequential() const override { return sequential_; }
  bool is_available(const context::AgentContext&) const override { return available_; }
  CodeactEligibility codeact_eligibility(const context::AgentContext&) const override { return eligibility_; }
  asio::awaitable<ToolOutcome> call(ToolContext context, base::Json arguments) const override {
    if (handler_) {
      // Named, not a temporary of the co_await expression: GCC 12 destroys those twice.
      auto pending = handler_(std::move(context), std::move(arguments));
      co_return co_await std::move(pending);
    }
    co_return ToolResult(std::move(arguments));
  }
};

inline std::shared_ptr<FakeTool> fake_tool(std::string name) { return std::make_shared<FakeTool>(std::move(name)); }

// A static toolset of `tools`, with `id` when given.
inline ToolsetPtr toolset(std::string name, std::optional<std::string> id, std::vector<ToolPtr> tools) {
  auto set = StaticToolset(std::move(name)).with_tools(std::move(tools));
  if (id) set = std::move(set).with_id(*id);
  return std::make_shared<StaticToolset>(std::move(set));
}

inline model::ToolCallPart call_of(std::string id, std::string name, base::Json arguments = base::Json::object()) {
  model::ToolCallPart call;
  call.id = std::move(id);
  call.name = std::move(name);
  call.arguments = model::ToolArguments::parsed(std::move(arguments));
  return call;
}

}  // namespace quorvantis::tools::test_support
