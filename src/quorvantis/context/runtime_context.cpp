#include "quorvantis/context/runtime_context.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <set>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvantis/base/saturating.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/core/xml.hpp"

namespace quorvantis::context {

namespace {

constexpr std::string_view kSubagentsHint = "Use subagent_info tool for more details";
constexpr std::string_view kTasksHint = "Update status with task_update tool";
constexpr std::string_view kReminderTemplate =
    "Context usage is at {}% ({} / {} tokens). Configured compact threshold is {}%. Please summarize "
    "progress and continue with a smaller context when appropriate.";
constexpr std::string_view kToolsSentence = " Available context management tools: ";
constexpr std::string_view kNotesSentence =
    " Review note keys, read needed values, and delete stale or oversized notes before summarizing.";

using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;

// RFC 3339 with the offset written "+00:00".
std::string current_time_text(base::Timestamp now) {
  std::string text = base::format_rfc3339(now);
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

// Tenths of a second, rounded to the nearest: "12.3s".
std::string elapsed_text(base::Timestamp started_at, base::Timestamp now) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at).count();
  std::uint64_t tenths = millis < 0 ? 0 : (static_cast<std::uint64_t>(millis) + 50) / 100;
  return fmt::format("{}.{}s", tenths / 10, tenths % 10);
}

bool has_usage(const usage::Usage& usage) {
  return usage.requests || usage.input_tokens || usage.cache_write_tokens || usage.cache_write_1h_tokens ||
         usage.cache_read_tokens || usage.output_tokens || usage.total_tokens || usage.tool_calls;
}

// The usage of the last response that reported any.
const usage::Usage* last_response_usage(const AgentContext& context) {
  const auto& history = context.message_history;
  for (auto message = history.rbegin(); message != history.rend(); ++message) {
    const auto* response = std::get_if<model::ModelResponse>(&*message);
    if (response && has_usage(response->usage)) return &response->usage;
  }
  return nullptr;
}

void write_token_usage(core::XmlWriter& xml, const usage::Usage& usage) {
  const std::pair<std::string_view, std::uint64_t> counters[] = {
      {"requests", usage.requests},
      {"input-tokens", usage.input_tokens},
      {"cache-read-tokens", usage.cache_read_tokens},
      {"cache-write-tokens", usage.cache_write_tokens},
      {"output-tokens", usage.output_tokens},
      {"total-tokens", usage.total_tokens},
      {"tool-calls", usage.tool_calls},
  };
  xml.open("token-usage");
  for (const auto& [name, value] : counters) xml.text_element_attrs(name, {}, std::to_string(value));
  xml.close("token-usage");
}

void write_known_subagents(core::XmlWriter& xml, const AgentContext& context) {
  bool opened = false;
  for (const auto& [key, info] : context.agent_registry) {
    if (info.agent_id == context.agent_id.str()) continue;
    if (!opened) {
      xml.open_attrs("known-subagents", {{"hint", kSubagentsHint}});
      opened = true;
    }
    Attributes attributes{{"id", info.agent_id}, {"name", info.agent_name}};
    if (info.parent_agent_id) attributes.emplace_back("parent-agent-id", *info.parent_agent_id);
    xml.empty_element_attrs("agent", attributes);
  }
  if (opened) xml.close("known-subagents");
}

void write_active_tasks(core::XmlWriter& xml, const AgentContext& context, bool detailed) {
  std::vector<Task> open;
  for (Task& task : context.tool_state.tasks.list_all()) {
    if (task.status != TaskStatus::completed) open.push_back(std::move(task));
  }
  if (open.empty()) return;
  std::set<std::string_view> open_ids;
  for (const Task& task : open) open_ids.insert(task.id);

  if (detailed) {
    xml.open_attrs("active-tasks", {{"hint", kTasksHint}});
  } else {
    xml.open("active-tasks");
  }
  for (const Task& task : open) {
    std::string blocked_by;
    for (const auto& blocker : task.blocked_by) {
      if (!open_ids.contains(blocker)) continue;
      if (!blocked_by.empty()) blocked_by += ',';
      blocked_by += blocker;
    }
    Attributes attributes{{"id", task.id}, {"status", to_string(task.status)}};
    if (!blocked_by.empty()) attributes.emplace_back("blocked-by", blocked_by);
    if (detailed) {
      xml.open_attrs("task", attributes);
      xml.text_element_attrs("subject", {}, task.subject);
      if (task.status == TaskStatus::in_progress && task.active_form) {
        xml.text_element_attrs("active-form", {}, *task.active_form);
      }
      xml.close("task");
    } else {
      xml.text_element_attrs("task", attributes, task.subject);
    }
  }
  xml.close("active-tasks");
}

void write_notes(core::XmlWriter& xml, const AgentContext& context) {
  const auto& notes = context.notes.notes;
  std::string count = std::to_string(notes.size());
  xml.open_attrs("notes", {{"count", count}});
  for (const auto& entry : notes) xml.empty_element_attrs("note", {{"key", entry.first}});
  xml.close("notes");
}

// The reminder text when the last reported total has reached the proactive threshold.
std::optional<std::string> reminder_text(const AgentContext& context, const usage::Usage* usage) {
  if (!usage || usage->total_tokens == 0) return std::nullopt;
  const ModelConfig& config = context.model_config;
  if (!config.context_window || *config.context_window == 0) return std::nullopt;
  if (!config.proactive_context_management_threshold) return std::nullopt;
  std::uint64_t total = usage->total_tokens;
  std::uint64_t window = *config.context_window;
  std::uint64_t threshold = config.proactive_context_management_threshold->per_thousand;
  if (base::saturating_mul(total, 1000) < base::saturating_mul(window, threshold)) return std::nullopt;

  std::uint64_t percent = base::saturating_mul(total, 100) / window;
  std::string text = fmt::format(fmt::runtime(kReminderTemplate), percent, format_u64_with_commas(total),
                                 format_u64_with_commas(window), config.compact_threshold.per_thousand / 10);
  const auto& tools = context.runtime.context_management_tools;
  if (!tools.empty()) {
    text += kToolsSentence;
    text += fmt::format("{}", fmt::join(tools, ", "));
    text += '.';
  }
  if (!context.notes.notes.empty()) text += kNotesSentence;
  return text;
}

}  // namespace

std::string format_u64_with_commas(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string render_runtime_context(const AgentContext& context, bool detailed) {
  base::Timestamp now = context.clock()->now();
  core::XmlWriter xml;
  xml.open("runtime-context");
  xml.text_element_attrs("agent-id", {}, context.agent_id.str());
  xml.text_element_attrs("current-time", {}, current_time_text(now));
  xml.text_element_attrs("elapsed-time", {}, elapsed_text(context.started_at, now));
  if (context.model_config.context_window) {
    xml.open("model-config");
    xml.text_element_attrs("context-window", {}, std::to_string(*context.model_config.context_window));
    xml.close("model-config");
  }
  const usage::Usage* usage = last_response_usage(context);
  if (usage) write_token_usage(xml, *usage);
  write_known_subagents(xml, context);
  write_active_tasks(xml, context, detailed);
  if (detailed && !context.notes.notes.empty()) write_notes(xml, context);
  xml.close("runtime-context");
  std::string block = std::move(xml).finish();

  if (auto reminder = reminder_text(context, usage)) {
    core::XmlWriter second;
    second.open("system-reminder");
    second.text_element_attrs("item", {}, *reminder);
    second.close("system-reminder");
    block += "\n\n";
    block += std::move(second).finish();
  }
  return block;
}

}  // namespace quorvantis::context
