#include "quorvantis/tools/toolset.hpp"

#include <array>

#include <fmt/format.h>

#include "quorvantis/core/xml.hpp"
#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::tools {

namespace {

constexpr std::array<std::string_view, 5> kStateNames{"initialized", "unavailable", "failed", "refreshed",
                                                      "closed"};

}  // namespace

std::string ToolInstruction::render_xml() const {
  core::XmlWriter writer;
  writer.text_element_attrs("tool-instruction", {{"name", group}}, content);
  return std::move(writer).finish();
}

base::Json ToolInstruction::to_json() const { return base::to_json(*this); }

base::Json ToolsetLifecyclePolicy::to_json() const { return base::to_json(*this); }

std::string_view toolset_lifecycle_state_name(ToolsetLifecycleState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

std::string toolset_lifecycle_event_kind(ToolsetLifecycleState state) {
  return fmt::format("toolset_{}", toolset_lifecycle_state_name(state));
}

base::Json ToolsetLifecycleReport::into_payload() const {
  base::Json payload = base::Json::object();
  payload["name"] = name;
  payload["id"] = id ? base::Json(*id) : base::Json();
  payload["state"] = toolset_lifecycle_state_name(state);
  payload["tool_count"] = tool_count;
  payload["instruction_count"] = instruction_count;
  payload["message"] = message ? base::Json(*message) : base::Json();
  payload["metadata"] = metadata;
  return payload;
}

core::AgentEvent ToolsetLifecycleReport::into_event() const {
  return core::AgentEvent(toolset_lifecycle_event_kind(state), into_payload());
}

ToolsetLifecycleReport ToolsetLifecycleError::to_report(std::optional<std::string> id) const {
  ToolsetLifecycleReport report;
  report.name = name_;
  report.id = std::move(id);
  switch (kind_) {
    case Kind::unavailable:
      report.state = ToolsetLifecycleState::unavailable;
      report.message = message_;
      break;
    case Kind::failed:
      report.state = ToolsetLifecycleState::failed;
      report.message = message_;
      break;
    case Kind::timed_out:
      report.state = ToolsetLifecycleState::failed;
      report.message = fmt::format("timed out after {}ms", timeout_ms_);
      break;
  }
  return report;
}

std::string ToolsetLifecycleError::display() const {
  switch (kind_) {
    case Kind::unavailable:
      return fmt::format("toolset {} unavailable: {}", name_, message_);
    case Kind::failed:
      return fmt::format("toolset {} failed: {}", name_, message_);
    case Kind::timed_out:
      return fmt::format("toolset {} timed out after {}ms", name_, timeout_ms_);
  }
  return {};
}

ToolsetPreparation ToolsetPreparation::initialized(std::string name, std::optional<std::string> id,
                                                   std::vector<ToolPtr> tools,
                                                   std::vector<ToolInstruction> instructions) {
  ToolsetPreparation preparation;
  preparation.report.name = std::move(name);
  preparation.report.id = std::move(id);
  preparation.report.tool_count = tools.size();
  preparation.report.instruction_count = instructions.size();
  preparation.tools = std::move(tools);
  preparation.instructions = std::move(instructions);
  return preparation;
}

asio::awaitable<PreparationOutcome> Toolset::prepare_with_context(const context::AgentContext&) const {
  co_return ToolsetPreparation::initialized(name(), id(), get_tools(), get_instructions());
}

asio::awaitable<LifecycleOutcome> Toolset::enter_with_context(const context::AgentContext&) const {
  ToolsetLifecycleReport report;
  report.name = name();
  report.id = id();
  report.tool_count = get_tools().size();
  report.instruction_count = get_instructions().size();
  co_return report;
}

asio::awaitable<LifecycleOutcome> Toolset::exit_with_context(const context::AgentContext&) const {
  ToolsetLifecycleReport report;
  report.name = name();
  report.id = id();
  report.state = ToolsetLifecycleState::closed;
  co_return report;
}

StaticToolset StaticToolset::with_id(std::string id) && {
  id_ = std::move(id);
  return std::move(*this);
}

StaticToolset StaticToolset::with_tool(ToolPtr tool) && {
  tools_.push_back(std::move(tool));
  return std::move(*this);
}

StaticToolset StaticToolset::with_tools(std::vector<ToolPtr> tools) && {
  for (auto& tool : tools) tools_.push_back(std::move(tool));
  return std::move(*this);
}

StaticToolset StaticToolset::with_instruction(ToolInstruction instruction) && {
  instructions_.push_back(std::move(instruction));
  return std::move(*this);
}

StaticToolset StaticToolset::with_max_retries(std::uint64_t max_retries) && {
  max_retries_ = max_retries;
  return std::move(*this);
}

StaticToolset StaticToolset::with_timeout_ms(std::uint64_t timeout_ms) && {
  timeout_ms_ = timeout_ms;
  return std::move(*this);
}

}  // namespace quorvantis::tools

QUORVANTIS_DEFINE_RECORD(quorvantis::tools::ToolInstruction);
QUORVANTIS_DEFINE_RECORD(quorvantis::tools::ToolsetLifecyclePolicy);
