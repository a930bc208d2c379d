#include "quorvantis/tools/wrapper.hpp"

namespace quorvantis::tools {

asio::awaitable<ToolOutcome> WrapperTool::call(ToolContext context, base::Json arguments) const {
  co_return co_await inner_->call(std::move(context), std::move(arguments));
}

asio::awaitable<std::expected<PreprocessOutcome, ToolError>> WrapperTool::preprocess_user_input(
    ToolContext context, base::Json input) const {
  co_return co_await inner_->preprocess_user_input(std::move(context), std::move(input));
}

WrapperToolset::WrapperToolset(ToolsetPtr inner, std::string_view name_suffix, std::string_view id_suffix)
    : inner_(std::move(inner)) {
  name_ = inner_->name();
  name_ += name_suffix;
  if (auto inner_id = inner_->id()) {
    id_ = std::move(*inner_id);
    *id_ += id_suffix;
  }
}

ToolsetLifecycleReport WrapperToolset::wrapper_report(ToolsetLifecycleReport report, std::size_t tool_count,
                                                      std::size_t instruction_count) const {
  report.name = name();
  report.id = id();
  report.tool_count = tool_count;
  report.instruction_count = instruction_count;
  return report;
}

std::string WrapperToolset::inner_toolset_key() const {
  if (auto key = inner_->id()) return std::move(*key);
  return inner_->name();
}

asio::awaitable<PreparationOutcome> WrapperToolset::prepare_with_context(const context::AgentContext& context) const {
  auto prepared = co_await inner_->prepare_with_context(context);
  if (!prepared) co_return prepared;
  ToolsetPreparation preparation;
  preparation.tools = transform_tools(std::move(prepared->tools));
  preparation.instructions = transform_instructions(std::move(prepared->instructions));
  preparation.report =
      wrapper_report(std::move(prepared->report), preparation.tools.size(), preparation.instructions.size());
  co_return preparation;
}

asio::awaitable<LifecycleOutcome> WrapperToolset::enter_with_context(const context::AgentContext& context) const {
  auto entered = co_await inner_->enter_with_context(context);
  if (!entered) co_return entered;
  const auto tools = get_tools().size();
  const auto instructions = get_instructions().size();
  co_return wrapper_report(std::move(*entered), tools, instructions);
}

asio::awaitable<LifecycleOutcome> WrapperToolset::exit_with_context(const context::AgentContext& context) const {
  auto exited = co_await inner_->exit_with_context(context);
  if (!exited) co_return exited;
  co_return wrapper_report(std::move(*exited), 0, 0);
}

}  // namespace quorvantis::tools
