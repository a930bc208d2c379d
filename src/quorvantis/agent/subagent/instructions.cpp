#include "quorvantis/agent/subagent/instructions.hpp"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quorvantis/agent/subagent/config.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/core/xml.hpp"

namespace quorvantis::agent::subagent {

namespace {

constexpr std::string_view kRosterHeading = "Available subagents:";
constexpr std::string_view kRosterDefaultDescription = "Registered subagent";

constexpr std::string_view kBlockingInstructionBeforeRoster =
    "Delegate bounded subtasks that can return compact results.\n"
    "\n"
    "<delegation-best-practices>\n"
    "Plan first, then call multiple delegates in the same response for independent work.\n"
    "Use named specialist subagents when a listed role matches the task.\n"
    "Ask each delegate to return concise findings, changed files, tests run, and risks.\n"
    "</delegation-best-practices>\n"
    "\n";
constexpr std::string_view kBlockingInstructionAfterRoster =
    "\n"
    "\n"
    "<execution-model>\n"
    "Delegate calls are blocking: the parent waits for each delegated result before proceeding.\n"
    "Multiple delegate calls in the same model response run concurrently.\n"
    "The parent resumes after all delegate calls in that response complete.\n"
    "Sequential delegate calls across turns run serially.\n"
    "</execution-model>";

constexpr std::string_view kBackgroundInstructionBeforeRoster =
    "In this agent, delegate is asynchronous: it returns a stable agent ID and a per-attempt attempt ID "
    "immediately; the final result arrives via message bus.\n"
    "Use the attempt ID for steer_subagent, cancel_subagent, and wait_subagent. After calling delegate, do not "
    "manually poll or loop. If the delegated result is required before you can answer or integrate the work, call "
    "wait_subagent once with a bounded timeout. Otherwise finish the current response and let the Quorvantis host "
    "notify you when the result arrives.\n"
    "Choose from the available subagents below. Resume a terminal background conversation only when you already "
    "have its agent ID; every continuation receives a new attempt ID.\n"
    "\n";

constexpr std::string_view kSpawnInstruction =
    "Use this to run a subagent asynchronously when immediate results are not required.\n"
    "Choose the same available subagents listed for delegate.\n"
    "The call returns right away with a stable agent ID and a per-attempt attempt ID; use the attempt ID for "
    "steer_subagent, cancel_subagent, and wait_subagent. Do not manually poll or loop for the result.\n"
    "If the delegated result is required before you can answer or integrate work, call wait_subagent once with a "
    "bounded timeout.\n"
    "If no other immediate work remains after spawning, finish your current response; the Quorvantis host will "
    "automatically notify you when the result arrives via message bus.\n"
    "Resume a terminal background conversation only when you already have its agent ID; every continuation "
    "receives a new attempt ID.";

}  // namespace

std::optional<std::string> SubagentRegistry::roster_instruction(const tools::ToolRegistry* parent_tools) const {
  std::vector<std::string> entries{std::string(kRosterHeading)};
  for (const auto& config : subagents) {
    if (parent_tools && !config.tool_inheritance.resolve(*parent_tools)) continue;
    entries.push_back(fmt::format("<subagent name=\"{}\">", core::escape_xml_attribute(config.name)));
    entries.push_back(core::escape_xml_text(config.description.value_or(std::string(kRosterDefaultDescription))));
    entries.emplace_back("</subagent>\n");
  }
  if (entries.size() == 1) return std::nullopt;
  // Each element ends in its own line feed, so elements stand one empty line apart; the last one's
  // goes.
  const auto roster = fmt::format("{}", fmt::join(entries, "\n"));
  return std::string(base::trim_white_space(roster));
}

std::optional<tools::ToolInstruction> SubagentRegistry::delegate_instruction(
    const tools::ToolRegistry* parent_tools) const {
  auto roster = roster_instruction(parent_tools);
  if (!roster) return std::nullopt;
  return tools::ToolInstruction(
      std::string(registry::kDelegateInstructionGroup),
      fmt::format("{}{}{}", kBlockingInstructionBeforeRoster, *roster, kBlockingInstructionAfterRoster));
}

std::optional<tools::ToolInstruction> SubagentRegistry::async_delegate_instruction(
    const tools::ToolRegistry* parent_tools) const {
  auto roster = roster_instruction(parent_tools);
  if (!roster) return std::nullopt;
  return tools::ToolInstruction(std::string(registry::kDelegateInstructionGroup),
                                fmt::format("{}{}", kBackgroundInstructionBeforeRoster, *roster));
}

namespace registry {

tools::ToolInstruction spawn_delegate_instruction() {
  return tools::ToolInstruction(std::string(kSpawnDelegateInstructionGroup), std::string(kSpawnInstruction));
}

}  // namespace registry

}  // namespace quorvantis::agent::subagent
