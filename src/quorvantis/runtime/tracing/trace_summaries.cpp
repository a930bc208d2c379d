#include "quorvantis/runtime/tracing/trace_summaries.hpp"

#include "quorvantis/base/record.hpp"
#include "quorvantis/base/utf8.hpp"

namespace quorvantis::runtime {

namespace {

base::Json optional_number(const auto& value) { return value ? base::Json(*value) : base::Json(); }

struct StreamEventKind {
  std::string_view operator()(const model::PartStart&) const { return "PartStart"; }
  std::string_view operator()(const model::PartDelta&) const { return "PartDelta"; }
  std::string_view operator()(const model::PartEnd&) const { return "PartEnd"; }
  std::string_view operator()(const model::StreamDiagnostic&) const { return "Diagnostic"; }
  std::string_view operator()(const model::ModelResponse&) const { return "FinalResult"; }
};

}  // namespace

base::Json model_request_summary(std::size_t message_count, const std::optional<model::ModelSettings>& settings,
                                 const model::ModelRequestParameters& params) {
  base::Json schema_name;
  if (params.output_schema && params.output_schema->is_object()) {
    auto name = params.output_schema->find("name");
    if (name != params.output_schema->end() && name->is_string()) schema_name = *name;
  }
  base::Json settings_summary;
  if (settings) {
    settings_summary = base::Json::object();
    settings_summary["has_thinking"] = settings->thinking.has_value();
    settings_summary["max_tokens"] = optional_number(settings->max_tokens);
    settings_summary["temperature"] = optional_number(settings->temperature);
  }
  base::Json tool_names = base::Json::array();
  for (const auto& tool : params.tools) tool_names.push_back(tool.name);

  base::Json summary = base::Json::object();
  summary["message_count"] = message_count;
  summary["native_tool_count"] = params.native_tools.size();
  summary["output_schema_name"] = std::move(schema_name);
  summary["redacted"] = true;
  summary["settings"] = std::move(settings_summary);
  summary["tool_names"] = std::move(tool_names);
  return summary;
}

base::Json model_response_summary(const model::ModelResponse& response) {
  base::Json tool_call_names = base::Json::array();
  for (const auto& call : response.tool_calls()) tool_call_names.push_back(call.name);

  base::Json summary = base::Json::object();
  summary["finish_reason"] = response.finish_reason ? base::to_json(*response.finish_reason) : base::Json();
  summary["model_name"] = response.model_name ? base::Json(*response.model_name) : base::Json();
  summary["part_count"] = response.parts.size();
  summary["redacted"] = true;
  summary["text_chars"] = base::utf8_scalar_count(response.text_output());
  summary["tool_call_names"] = std::move(tool_call_names);
  return summary;
}

base::Json model_stream_event_summary(const model::ModelResponseStreamEvent& event) {
  base::Json summary = base::Json::object();
  summary["kind"] = std::visit(StreamEventKind{}, event);
  summary["redacted"] = true;
  return summary;
}

SpanEvent model_request_event(std::size_t message_count, const std::optional<model::ModelSettings>& settings,
                              const model::ModelRequestParameters& params) {
  return SpanEvent("quorvantis.model.request")
      .with_attribute("quorvantis.model.message_count", message_count)
      .with_attribute("quorvantis.model.tool_count", params.tools.size())
      .with_attribute("quorvantis.model.native_tool_count", params.native_tools.size())
      .with_attribute("quorvantis.model.has_output_schema", params.output_schema.has_value())
      .with_attribute("gen_ai.request", model_request_summary(message_count, settings, params));
}

SpanEvent model_response_event(const model::ModelResponse& response) {
  return SpanEvent("quorvantis.model.response")
      .with_attribute("gen_ai.response", model_response_summary(response))
      .with_attribute("gen_ai.usage.input_tokens", response.usage.input_tokens)
      .with_attribute("gen_ai.usage.output_tokens", response.usage.output_tokens)
      .with_attribute("gen_ai.usage.cache_read.input_tokens", response.usage.cache_read_tokens)
      .with_attribute("gen_ai.usage.cache_creation.input_tokens", response.usage.cache_write_tokens);
}

void record_model_request_event(const ActiveSpan& span, std::size_t message_count,
                                const std::optional<model::ModelSettings>& settings,
                                const model::ModelRequestParameters& params) {
  if (!span.recording()) return;
  span.record_event(model_request_event(message_count, settings, params));
}

void record_model_stream_event(const ActiveSpan& span, const model::ModelResponseStreamEvent& event) {
  if (!span.recording()) return;
  span.record_event(SpanEvent("quorvantis.model.stream_event")
                        .with_attribute("gen_ai.response.stream_event", model_stream_event_summary(event)));
}

void record_model_response_event(const ActiveSpan& span, const model::ModelResponse& response) {
  if (!span.recording()) return;
  span.record_event(model_response_event(response));
}

}  // namespace quorvantis::runtime
