#pragma once
// The compaction filter. Before every model request it may replace the conversation by a much
// shorter one: the last N messages when the run asks for it, and once the newest response's token
// usage reaches the configured share of the context window, a model-written continuation summary
// in the three-message form (or, without a summary model, the last 12 messages). Every call
// records "compact" in the filter order and keeps the run's and the context's histories equal to
// what it returns.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/model/adapter.hpp"
#include "quorvantis/model/request_records.hpp"
#include "quorvantis/model/settings.hpp"
#include "quorvantis/runtime/capabilities/capability.hpp"
#include "quorvantis/runtime/tracing/trace.hpp"

namespace quorvantis::filters::compact {

inline constexpr std::string_view kCompactFilterName = "compact";
inline constexpr std::string_view kCompactKeepMessagesKey = "quorvantis_compact_keep_messages";
inline constexpr std::string_view kCompactDepthKey = "quorvantis_compact_depth";

inline constexpr std::string_view kCompactStartEvent = "compact_start";
inline constexpr std::string_view kCompactCompleteEvent = "compact_complete";
inline constexpr std::string_view kCompactFailedEvent = "compact_failed";
inline constexpr std::string_view kCompactEventIdTemplate = "{}-{}";

inline constexpr std::string_view kCompactAgentSpan = "gen_ai.invoke_agent";
inline constexpr std::string_view kCompactModelSpan = "gen_ai.inference";
inline constexpr std::string_view kCompactAgentId = "quorvantis.compact";
inline constexpr std::string_view kCompactAgentName = "Compact-Agent";
inline constexpr std::string_view kCompactResultEvent = "quorvantis.history.compaction.result";
inline constexpr std::string_view kModelErrorStatus = "model_error";
// How the spans of a compaction end when its hook is dropped before the summary arrives.
inline constexpr std::string_view kCompactAbandonedStatus = "cancelled";

using Messages = std::vector<model::ModelMessage>;

class CacheFriendlyCompactCapability final : public runtime::AgentCapability {
 public:
  bool hooks_checkpoints() const override { return false; }
  // No settings overlay, default parameters, a recorder that records nothing.
  static CacheFriendlyCompactCapability create(std::shared_ptr<const model::ModelAdapter> model);

  CacheFriendlyCompactCapability with_settings(std::optional<model::ModelSettings> settings) &&;
  CacheFriendlyCompactCapability with_request_parameters(model::ModelRequestParameters parameters) &&;
  CacheFriendlyCompactCapability with_trace_recorder(runtime::TraceRecorderPtr recorder) &&;

  runtime::CapabilitySpec spec() const override;

  runtime::CapabilityTask<model::MessageHistory> prepare_model_messages_with_context(
      runtime::AgentRunState& run, runtime::AgentContext& context, model::MessageHistory history) const override;

 private:
  explicit CacheFriendlyCompactCapability(std::shared_ptr<const model::ModelAdapter> model);

  boost::asio::awaitable<Messages> summarise(runtime::AgentRunState& run, runtime::AgentContext& context,
                                             Messages messages) const;

  model::ModelRequestParameters request_parameters_;
  std::optional<model::ModelSettings> settings_;
  runtime::TraceRecorderPtr trace_recorder_;
  std::shared_ptr<const model::ModelAdapter> model_;
};

// Closes the inference span, then the invoke_agent span, with "model_error".
void close_compact_model_error_spans(runtime::ActiveSpan& model_span, runtime::ActiveSpan& agent_span);

runtime::SpanSpec compact_history_span_spec(const runtime::AgentRunState& run, std::size_t message_count);
runtime::SpanSpec compact_agent_span_spec(const runtime::AgentRunState& run, const std::string& event_id);
runtime::SpanSpec compact_model_span_spec(const model::ModelAdapter& model, const runtime::AgentRunState& run,
                                          const std::string& event_id);

}  // namespace quorvantis::filters::compact
