#include "quorvantis/stream/display/custom.hpp"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/stream/display/common.hpp"

namespace quorvantis::stream::custom {

namespace {

using base::Json;
using Names = std::span<const std::string_view>;

const Json* member(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(key);
  return found == payload.end() ? nullptr : &*found;
}

std::optional<std::uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// A text that is not blank as it stands; anything else as its compact JSON text.
std::string shown(const Json& value) {
  if (value.is_string() && !base::trim_white_space(value.get_ref<const std::string&>()).empty()) {
    return value.get<std::string>();
  }
  return base::dump_json(value);
}

std::string labelled(std::string_view label, const std::optional<std::string>& value) {
  return value ? fmt::format("{}: {}", label, *value) : std::string(label);
}

std::string prefixed(std::string_view with, std::string_view without, const std::optional<std::string>& value) {
  return value ? fmt::format("{}{}", with, *value) : std::string(without);
}

std::string host_event_preview(const Json& payload) {
  if (auto message = payload_string(payload, {"message"})) return *message;
  return generic_event_preview("host event", payload);
}

// The error inside the payload's "metadata" object.
std::optional<std::string> metadata_error(const Json& payload) {
  const Json* metadata = member(payload, "metadata");
  if (metadata == nullptr) return std::nullopt;
  const Json* error = member(*metadata, "error");
  if (error == nullptr || error->is_null()) return std::nullopt;
  auto text = shown(*error);
  if (base::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

using Preview = std::string (*)(const Json&);

struct Rule {
  std::span<const std::string_view> names;
  DisplayMessageKind kind;
  Preview preview;
};

template <std::size_t N>
using Set = std::array<std::string_view, N>;

constexpr Set<4> kCompactionStarted{"compact_start", "compact_started", "compaction_start", "compaction_started"};
constexpr Set<4> kCompactionCompleted{"compact_complete", "compact_completed", "compaction_complete",
                                      "compaction_completed"};
constexpr Set<4> kCompactionFailed{"compact_failed", "compact_failure", "compaction_failed", "compaction_failure"};
constexpr Set<4> kHandoffStarted{"handoff_start", "handoff_started", "summary_start", "summary_started"};
constexpr Set<4> kHandoffCompleted{"handoff_complete", "handoff_completed", "summary_complete", "summary_completed"};
constexpr Set<4> kHandoffFailed{"handoff_failed", "handoff_failure", "summary_failed", "summary_failure"};
constexpr Set<2> kSteeringSubmitted{"steering_submitted", "steer_submitted"};
constexpr Set<4> kSteeringReceived{"steering_received", "steer_received", "steering_ack", "steer_ack"};
constexpr Set<1> kGoalIteration{"goal_iteration"};
constexpr Set<2> kGoalCompleted{"goal_complete", "goal_completed"};
constexpr Set<2> kTransport{"model_transport_selected", "model_transport_fallback"};
constexpr Set<1> kToolsUnavailable{"tools_unavailable"};
constexpr Set<1> kSearchLoaded{"tool_search_loaded"};
constexpr Set<1> kSearchInitialized{"tool_search_initialized"};
constexpr Set<1> kSearchRefreshed{"tool_search_refreshed"};
constexpr Set<1> kSearchInvalidated{"tool_search_invalidated"};
constexpr Set<1> kSearchFailed{"tool_search_failed"};
constexpr Set<1> kSearchNoMatch{"tool_search_no_match"};
constexpr Set<1> kToolsetInitialized{"toolset_initialized"};
constexpr Set<1> kToolsetUnavailable{"toolset_unavailable"};
constexpr Set<1> kToolsetFailed{"toolset_failed"};
constexpr Set<1> kToolsetRefreshed{"toolset_refreshed"};
constexpr Set<1> kToolsetClosed{"toolset_closed"};
constexpr Set<1> kApprovalRequested{"approval_requested"};
constexpr Set<1> kDeferredRequested{"deferred_requested"};
constexpr Set<1> kApprovalResolved{"approval_resolved"};
constexpr Set<4> kHitlResolved{"hitl_resolved", "deferred_completed", "deferred_failed", "deferred_cancelled"};
constexpr Set<3> kHitlDiagnostic{"hitl_decision_diagnostic", "hitl_resolution_failed", "hitl_diagnostic"};
constexpr Set<1> kSkillsScanned{"skills_scanned"};
constexpr Set<1> kSkillActivated{"skill_activated"};
constexpr Set<1> kSkillsReloaded{"skills_reloaded"};
constexpr Set<1> kSubagentStarted{"subagent_started"};
constexpr Set<1> kSubagentCompleted{"subagent_completed"};
constexpr Set<2> kSubagentFailed{"subagent_failed", "subagent_fail"};
constexpr Set<1> kTaskSnapshot{"task_snapshot"};

std::uint64_t u64_or_zero(const Json& p, std::string_view key) { return payload_u64(p, {key}).value_or(0); }
std::uint64_t count_or_zero(const Json& p, std::string_view key) { return payload_count(p, key).value_or(0); }

using K = DisplayMessageKind;

// Tried in order; the first match decides.
const std::array<Rule, 35> kRules{{
    {kCompactionStarted, K::compaction_started,
     [](const Json& p) {
       auto n = payload_u64(p, {"message_count", "messages", "original_count", "original_message_count"});
       return n ? fmt::format("context compacting {} messages", *n) : std::string("context compaction started");
     }},
    {kCompactionCompleted, K::compaction_completed, [](const Json&) { return std::string("context compaction completed"); }},
    {kCompactionFailed, K::compaction_failed,
     [](const Json& p) {
       return prefixed("context compaction failed: ", "context compaction failed", payload_string(p, {"error", "message"}));
     }},
    {kHandoffStarted, K::handoff_started,
     [](const Json& p) {
       auto n = payload_u64(p, {"message_count", "messages"});
       return n ? fmt::format("summarizing progress ({} messages)", *n) : std::string("handoff summary started");
     }},
    {kHandoffCompleted, K::handoff_completed, [](const Json&) { return std::string("handoff summary completed"); }},
    {kHandoffFailed, K::handoff_failed,
     [](const Json& p) {
       return prefixed("handoff summary failed: ", "handoff summary failed", payload_string(p, {"error", "message"}));
     }},
    {kSteeringSubmitted, K::steering_submitted,
     [](const Json& p) {
       return prefixed("steering submitted: ", "steering submitted", payload_string(p, {"text", "prompt", "message"}));
     }},
    {kSteeringReceived, K::steering_received,
     [](const Json& p) {
       return prefixed("steering received: ", "steering received", payload_string(p, {"text", "prompt", "message"}));
     }},
    {kGoalIteration, K::goal_iteration,
     [](const Json& p) {
       return fmt::format("goal iteration {}/{}", u64_or_zero(p, "iteration"), u64_or_zero(p, "max_iterations"));
     }},
    {kGoalCompleted, K::goal_completed,
     [](const Json& p) { return prefixed("goal completed: ", "goal completed", payload_string(p, {"reason"})); }},
    {kTransport, K::host_event, host_event_preview},
    {kToolsUnavailable, K::tools_unavailable,
     [](const Json& p) {
       auto n = payload_count(p, "unavailable");
       return n ? fmt::format("tools unavailable: {} tool(s)", *n) : std::string("tools unavailable");
     }},
    {kSearchLoaded, K::tool_search_loaded,
     [](const Json& p) {
       return fmt::format("tool search loaded {} tool(s), {} namespace(s)", count_or_zero(p, "loaded_tools"),
                          count_or_zero(p, "loaded_namespaces"));
     }},
    {kSearchInitialized, K::tool_search_initialized,
     [](const Json& p) { return tool_search_report_preview("initialized", p); }},
    {kSearchRefreshed, K::tool_search_refreshed, [](const Json& p) { return tool_search_report_preview("refreshed", p); }},
    {kSearchInvalidated, K::tool_search_invalidated,
     [](const Json& p) {
       return fmt::format("tool search invalidated {} tool(s), {} namespace(s)", count_or_zero(p, "removed_loaded_tools"),
                          count_or_zero(p, "removed_loaded_namespaces"));
     }},
    {kSearchFailed, K::tool_search_failed,
     [](const Json& p) { return prefixed("tool search failed: ", "tool search failed", payload_string(p, {"message"})); }},
    {kSearchNoMatch, K::tool_search_no_match,
     [](const Json& p) { return prefixed("tool search no match: ", "tool search no match", payload_string(p, {"query"})); }},
    {kToolsetInitialized, K::toolset_initialized, [](const Json& p) { return toolset_lifecycle_preview("initialized", p); }},
    {kToolsetUnavailable, K::toolset_unavailable, [](const Json& p) { return toolset_lifecycle_preview("unavailable", p); }},
    {kToolsetFailed, K::toolset_failed, [](const Json& p) { return toolset_lifecycle_preview("failed", p); }},
    {kToolsetRefreshed, K::toolset_refreshed, [](const Json& p) { return toolset_lifecycle_preview("refreshed", p); }},
    {kToolsetClosed, K::toolset_closed, [](const Json& p) { return toolset_lifecycle_preview("closed", p); }},
    {kApprovalRequested, K::approval_requested,
     [](const Json& p) {
       return prefixed("approval requested: ", "approval requested", payload_string(p, {"tool_name", "name"}));
     }},
    {kDeferredRequested, K::deferred_requested,
     [](const Json& p) {
       return prefixed("external tool execution requested: ", "external tool execution requested",
                       payload_string(p, {"tool_name", "name"}));
     }},
    {kApprovalResolved, K::approval_resolved,
     [](const Json& p) {
       return prefixed("approval resolved: ", "approval resolved", payload_string(p, {"status", "decision"}));
     }},
    {kHitlResolved, K::hitl_resolved,
     [](const Json& p) {
       return fmt::format(
           "hitl resolved: {} return(s), {} approved, {} denied, {} deferred completed, {} deferred failed, {} "
           "deferred cancelled",
           u64_or_zero(p, "tool_returns"), u64_or_zero(p, "approved"), u64_or_zero(p, "denied"),
           u64_or_zero(p, "deferred_completed"), u64_or_zero(p, "deferred_failed"), u64_or_zero(p, "deferred_cancelled"));
     }},
    {kHitlDiagnostic, K::hitl_diagnostic,
     [](const Json& p) {
       const auto kind = payload_string(p, {"error_kind"}).value_or("error");
       auto detail = payload_string(p, {"decision_id", "approval_id", "deferred_id", "tool_call_id"});
       if (!detail) detail = payload_string(p, {"message"});
       return detail ? fmt::format("hitl diagnostic: {}: {}", kind, *detail) : fmt::format("hitl diagnostic: {}", kind);
     }},
    {kSkillsScanned, K::skills_scanned, [](const Json& p) { return skill_report_preview("skills scanned", p, false); }},
    {kSkillActivated, K::skill_activated,
     [](const Json& p) { return prefixed("skill activated: ", "skill activated", payload_string(p, {"name"})); }},
    {kSkillsReloaded, K::skills_reloaded, [](const Json& p) { return skill_report_preview("skills reloaded", p, true); }},
    {kSubagentStarted, K::subagent_started, [](const Json& p) { return subagent_preview("subagent started", p); }},
    {kSubagentCompleted, K::subagent_completed, [](const Json& p) { return subagent_preview("subagent completed", p); }},
    {kSubagentFailed, K::subagent_failed,
     [](const Json& p) {
       auto base_text = subagent_preview("subagent failed", p);
       auto error = payload_string(p, {"error", "message"});
       if (!error) error = metadata_error(p);
       return error ? fmt::format("{}: {}", base_text, *error) : base_text;
     }},
    {kTaskSnapshot, K::task_snapshot,
     [](const Json& p) {
       const Json* tasks = member(p, "tasks");
       const Json* list = tasks != nullptr && tasks->is_array() ? tasks : p.is_array() ? &p : nullptr;
       return list ? fmt::format("task snapshot: {} task(s)", list->size()) : std::string("task snapshot");
     }},
}};

struct PrefixRule {
  std::string_view prefix;
  DisplayMessageKind kind;
  Preview preview;
};

const std::array<PrefixRule, 5> kPrefixRules{{
    {"task_", K::task_event, [](const Json& p) { return generic_event_preview("task event", p); }},
    {"note_", K::note_event, [](const Json& p) { return generic_event_preview("note event", p); }},
    {"file_", K::file_event, [](const Json& p) { return generic_event_preview("file event", p); }},
    {"media_", K::media_event, [](const Json& p) { return generic_event_preview("media event", p); }},
    {"host_", K::host_event, host_event_preview},
}};

}  // namespace

std::optional<std::uint64_t> payload_u64(const base::Json& payload, Keys keys) {
  for (const auto key : keys) {
    if (const Json* value = member(payload, key)) {
      if (auto n = as_u64(*value)) return n;
    }
  }
  return std::nullopt;
}

std::optional<std::string> payload_string(const base::Json& payload, Keys keys) {
  for (const auto key : keys) {
    const Json* value = member(payload, key);
    if (value == nullptr || value->is_null()) continue;
    return shown(*value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> payload_count(const base::Json& payload, std::string_view key) {
  const Json* value = member(payload, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_array() || value->is_object()) return value->size();
  if (value->is_number_integer()) return as_u64(*value);
  return std::nullopt;
}

std::string generic_event_preview(std::string_view label, const base::Json& payload) {
  return labelled(label, payload_string(payload, {"title", "subject", "name", "path", "uri", "operation", "status"}));
}

std::string subagent_preview(std::string_view label, const base::Json& payload) {
  return labelled(label, payload_string(payload, {"name", "subagent", "subagent_name", "agent_name"}));
}

std::string toolset_lifecycle_preview(std::string_view label, const base::Json& payload) {
  const auto name = payload_string(payload, {"name", "toolset"}).value_or("toolset");
  if (auto message = payload_string(payload, {"message", "error"})) return fmt::format("{} {}: {}", name, label, *message);
  return fmt::format("{} {}: {} tool(s)", name, label, payload_u64(payload, {"tool_count"}).value_or(0));
}

std::string tool_search_report_preview(std::string_view label, const base::Json& payload) {
  auto tools = payload_u64(payload, {"total_tools"});
  if (!tools) tools = payload_count(payload, "loose_tools");
  auto namespaces = payload_u64(payload, {"total_namespaces"});
  if (!namespaces) namespaces = payload_count(payload, "namespaces");
  return fmt::format("tool search {}: {} tool(s), {} namespace(s)", label, tools.value_or(0), namespaces.value_or(0));
}

std::string skill_report_preview(std::string_view label, const base::Json& payload, bool with_changes) {
  auto packages = payload_u64(payload, {"package_count"});
  if (!packages) packages = payload_count(payload, "packages");
  const auto diagnostics = count_or_zero(payload, "diagnostics");
  if (with_changes) {
    return fmt::format("{}: {} package(s), {} change(s), {} diagnostic(s)", label, packages.value_or(0),
                       count_or_zero(payload, "changes"), diagnostics);
  }
  return fmt::format("{}: {} package(s), {} diagnostic(s)", label, packages.value_or(0), diagnostics);
}

std::vector<DisplayMessage> project_custom_event(const DisplayProjectionContext& context, std::uint64_t sequence,
                                                 std::string run_id, std::string_view kind,
                                                 const base::Json& payload, const base::JsonObject& metadata,
                                                 const base::Clock& clock) {
  const auto normalized = normalize_event_kind(kind);
  std::optional<std::pair<DisplayMessageKind, std::string>> chosen;
  for (const auto& rule : kRules) {
    if (custom_event_kind_matches(normalized, rule.names)) {
      chosen.emplace(rule.kind, rule.preview(payload));
      break;
    }
  }
  if (!chosen && normalized.size() >= 5) {
    for (const auto& rule : kPrefixRules) {
      if (normalized.size() >= rule.prefix.size() && normalized.starts_with(rule.prefix)) {
        chosen.emplace(rule.kind, rule.preview(payload));
        break;
      }
    }
  }
  if (!chosen) return {};
  auto message = projected_message(context, sequence, std::move(run_id), chosen->first, clock);
  message.payload = payload;
  message.preview = std::move(chosen->second);
  message.metadata = metadata;
  message.metadata.try_emplace("quorvantis_event_kind", std::string(kind));
  return {std::move(message)};
}

}  // namespace quorvantis::stream::custom
