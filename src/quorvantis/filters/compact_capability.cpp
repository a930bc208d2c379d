#include "quorvantis/filters/compact_capability.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/fields.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/filters/compact_messages.hpp"
#include "quorvantis/filters/compact_request.hpp"
#include "quorvantis/filters/compact_settings.hpp"
#include "quorvantis/filters/filter_table.hpp"
#include "quorvantis/filters/message.hpp"
#include "quorvantis/runtime/model_call/model_call_phase.hpp"
#include "quorvantis/runtime/tracing/trace_summaries.hpp"

namespace quorvantis::filters::compact {

CacheFriendlyCompactCapability::CacheFriendlyCompactCapability(std::shared_ptr<const model::ModelAdapter> model)
    : trace_recorder_(std::make_shared<runtime::NoopTraceRecorder>()), model_(std::move(model)) {}

CacheFriendlyCompactCapability CacheFriendlyCompactCapability::create(
    std::shared_ptr<const model::ModelAdapter> model) {
  return CacheFriendlyCompactCapability(std::move(model));
}

CacheFriendlyCompactCapability CacheFriendlyCompactCapability::with_settings(
    std::optional<model::ModelSettings> settings) && {
  settings_ = std::move(settings);
  return std::move(*this);
}

CacheFriendlyCompactCapability CacheFriendlyCompactCapability::with_request_parameters(
    model::ModelRequestParameters parameters) && {
  request_parameters_ = std::move(parameters);
  return std::move(*this);
}

CacheFriendlyCompactCapability CacheFriendlyCompactCapability::with_trace_recorder(
    runtime::TraceRecorderPtr recorder) && {
  trace_recorder_ = std::move(recorder);
  return std::move(*this);
}

runtime::CapabilitySpec CacheFriendlyCompactCapability::spec() const {
  return runtime::CapabilitySpec(filter_capability_id(kCompactFilterName))
      .with_ordering(filter_capability_ordering(kCompactFilterName));
}

namespace {

// The newest non-zero token total of the history's responses.
std::optional<std::uint64_t> newest_total_tokens(const Messages& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto* response = std::get_if<model::ModelResponse>(&*it);
    if (response && response->usage.total_tokens != 0) return response->usage.total_tokens;
  }
  return std::nullopt;
}

bool threshold_reached(const runtime::AgentContext& context, const Messages& messages) {
  const auto& window = context.model_config.context_window;
  if (!window) return false;
  auto total = newest_total_tokens(messages);
  if (!total) return false;
  const auto limit = base::saturating_mul(*window, context.model_config.compact_threshold.per_thousand) / 1000;
  return *total >= limit;
}

bool same_stored_history(const model::MessageHistory& stored, const Messages& result) {
  const auto before = stored.get();
  if (before.size() != result.size()) return false;
  // From the newest message back: a filtered history differs at its end first.
  return std::equal(result.rbegin(), result.rend(), before.rbegin(),
                    [](const model::ModelMessage& a, const model::ModelMessage& b) {
                      return base::exact_equal(a, b);
                    });
}

void store_compacted_history(runtime::AgentRunState& run, runtime::AgentContext& context, const Messages& result) {
  if (same_stored_history(run.message_history, result)) return;
  model::MessageHistory shared(result);
  run.message_history = shared;
  context.message_history = std::move(shared);
}

// What a summary call changes in the context while it is pending: the depth marker, the depth
// counter and the trace position. Undone when the call ends, and also when the hook is dropped
// while waiting, so that an abandoned call cannot leave threshold compaction off for good.
class CompactDepthGuard {
 public:
  CompactDepthGuard(runtime::AgentContext& context, core::TraceContext saved, core::TraceContext current)
      : context_(context), saved_(std::move(saved)) {
    context_.trace_snapshot = std::move(current);
    context_.metadata[std::string(kCompactDepthKey)] = 1;
    auto& depth = context_.compact_call_depth;
    if (depth != std::numeric_limits<std::uint32_t>::max()) ++depth;
  }
  CompactDepthGuard(const CompactDepthGuard&) = delete;
  CompactDepthGuard& operator=(const CompactDepthGuard&) = delete;
  ~CompactDepthGuard() { release(); }

  void release() {
    if (released_) return;
    released_ = true;
    context_.metadata.erase(std::string(kCompactDepthKey));
    auto& depth = context_.compact_call_depth;
    if (depth != 0) --depth;
    context_.trace_snapshot = std::move(saved_);
  }

 private:
  runtime::AgentContext& context_;
  core::TraceContext saved_;
  bool released_ = false;
};

base::Json compact_event_payload(const std::string& event_id) { return base::Json{{"event_id", event_id}}; }

}  // namespace

runtime::CapabilityTask<model::MessageHistory> CacheFriendlyCompactCapability::prepare_model_messages_with_context(
    runtime::AgentRunState& run, runtime::AgentContext& context, model::MessageHistory history) const {
  // The filter order is recorded in the last request in any case: the list is taken over, or
  // copied when others share it.
  Messages messages = std::move(history.mutate());
  Messages result;
  if (auto keep = message::metadata_count(run.metadata, kCompactKeepMessagesKey)) {
    result = messages::build_trimmed_compact_messages(run, context, messages, *keep);
  } else if (!threshold_reached(context, messages) ||
             message::metadata_count(context.metadata, kCompactDepthKey) > 0u) {
    result = std::move(messages);
  } else if (!model_) {
    result = messages::build_trimmed_compact_messages(run, context, messages, messages::kDefaultKeepMessages);
  } else {
    result = co_await summarise(run, context, std::move(messages));
  }
  message::record_filter_order(result, kCompactFilterName);
  store_compacted_history(run, context, result);
  co_return model::MessageHistory(std::move(result));
}

boost::asio::awaitable<Messages> CacheFriendlyCompactCapability::summarise(runtime::AgentRunState& run,
                                                                           runtime::AgentContext& context,
                                                                           Messages messages) const {
  const auto event_id = fmt::format(kCompactEventIdTemplate, run.run_id.str(), run.run_step);
  // Spans dropped open (the hook abandoned while waiting) close with the abandoned status.
  const std::string abandoned(kCompactAbandonedStatus);
  auto history_span = runtime::ActiveSpan::start(trace_recorder_, compact_history_span_spec(run, messages.size()),
                                                 context.trace_snapshot, abandoned);
  CompactDepthGuard depth(context, context.trace_snapshot, history_span.context());

  auto started = compact_event_payload(event_id);
  started["message_count"] = messages.size();
  context.publish_event(core::AgentEvent(std::string(kCompactStartEvent), std::move(started)));

  auto summary_request = request::build_compact_summary_request(messages, context.runtime.context_block_tags);
  auto agent_span = runtime::ActiveSpan::start(trace_recorder_, compact_agent_span_spec(run, event_id),
                                               history_span.context(), abandoned);
  auto model_span = runtime::ActiveSpan::start(trace_recorder_, compact_model_span_spec(*model_, run, event_id),
                                               agent_span.context(), abandoned);
  std::optional<model::ModelSettings> call_settings =
      settings::compact_model_settings(model_->default_settings(), settings_);
  auto params = settings::compact_request_params(request_parameters_);
  if (model_span.recording()) {
    model_span.record_event(runtime::model_request_event(summary_request.size(), call_settings, params));
  }
  auto request_context = model::ModelRequestContext(run.run_id, run.conversation_id)
                             .with_trace_context(model_span.context())
                             .with_llm_trace_metadata(context.metadata);

  auto response = co_await model_->request_stream_final(
      model::ModelCall(std::move(summary_request), std::move(call_settings), std::move(params),
                       std::move(request_context)));
  if (!response) {
    close_compact_model_error_spans(model_span, agent_span);
    history_span.close(runtime::SpanStatus::failed(std::string(kModelErrorStatus)));
  } else {
    if (model_span.recording()) model_span.record_event(runtime::model_response_event(*response));
    model_span.close(runtime::SpanStatus::ok());
    agent_span.close(runtime::SpanStatus::ok());
  }
  depth.release();

  if (!response) {
    auto failed = compact_event_payload(event_id);
    failed["message"] = response.error().display();
    context.publish_event(core::AgentEvent(std::string(kCompactFailedEvent), std::move(failed)));
    co_return messages;
  }
  context.add_usage(response->usage);
  auto result = messages::build_cache_friendly_compacted_messages(run, context, messages, response->text_output());
  context.context_restored = true;

  auto completed = compact_event_payload(event_id);
  completed["message_count_before"] = messages.size();
  completed["message_count_after"] = result.size();
  context.publish_event(core::AgentEvent(std::string(kCompactCompleteEvent), std::move(completed)));
  history_span.record_event(runtime::SpanEvent(std::string(kCompactResultEvent))
                                .with_attribute("quorvantis.history.messages.after", result.size()));
  history_span.close(runtime::SpanStatus::ok());
  context.metadata[std::string(runtime::kCompactionTraceRecordedKey)] = true;
  co_return result;
}

void close_compact_model_error_spans(runtime::ActiveSpan& model_span, runtime::ActiveSpan& agent_span) {
  model_span.close(runtime::SpanStatus::failed(std::string(kModelErrorStatus)));
  agent_span.close(runtime::SpanStatus::failed(std::string(kModelErrorStatus)));
}

runtime::SpanSpec compact_history_span_spec(const runtime::AgentRunState& run, std::size_t message_count) {
  return runtime::SpanSpec(std::string(runtime::kCompactionSpan))
      .with_attribute("quorvantis.capability.name", filter_capability_id(kCompactFilterName))
      .with_attribute("quorvantis.history.messages.before", message_count)
      .with_attribute("quorvantis.run.id", run.run_id.str())
      .with_attribute("quorvantis.run.step", run.run_step);
}

runtime::SpanSpec compact_agent_span_spec(const runtime::AgentRunState& run, const std::string& event_id) {
  return runtime::SpanSpec(std::string(kCompactAgentSpan))
      .with_attribute("gen_ai.operation.name", "invoke_agent")
      .with_attribute("gen_ai.agent.id", kCompactAgentId)
      .with_attribute("gen_ai.agent.name", kCompactAgentName)
      .with_attribute("gen_ai.conversation.id", run.conversation_id.str())
      .with_attribute("quorvantis.run.id", run.run_id.str())
      .with_attribute("quorvantis.compact.event_id", event_id);
}

runtime::SpanSpec compact_model_span_spec(const model::ModelAdapter& model, const runtime::AgentRunState& run,
                                          const std::string& event_id) {
  auto spec = runtime::SpanSpec(std::string(kCompactModelSpan))
                  .with_attribute("gen_ai.operation.name", "chat")
                  .with_attribute("gen_ai.agent.id", kCompactAgentId)
                  .with_attribute("gen_ai.conversation.id", run.conversation_id.str())
                  .with_attribute("quorvantis.run.id", run.run_id.str())
                  .with_attribute("quorvantis.compact.event_id", event_id)
                  .with_attribute("gen_ai.request.model", model.model_name());
  if (auto provider = model.provider_name()) {
    spec = std::move(spec).with_attribute("gen_ai.provider.name", std::move(*provider));
  }
  return spec;
}

}  // namespace quorvantis::filters::compact
