#include "quorvantis/model/request_records.hpp"

#include <utility>

#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::model {

std::string_view to_string(OutputMode mode) { return base::enum_name(mode); }

ModelRequestContext::ModelRequestContext(core::RunId run, core::ConversationId conversation)
    : run_id(std::move(run)), conversation_id(std::move(conversation)) {}

ModelRequestContext ModelRequestContext::with_trace_context(core::TraceContext trace) && {
  trace_context = std::move(trace);
  return std::move(*this);
}

ModelRequestContext ModelRequestContext::with_cancellation_token(core::CancellationToken token) && {
  cancellation = std::move(token);
  return std::move(*this);
}

ModelRequestContext ModelRequestContext::with_llm_trace_metadata(base::JsonObject metadata) && {
  llm_trace_metadata = std::move(metadata);
  return std::move(*this);
}

namespace {

void write_context(base::Writer& writer, const ModelRequestContext& context) {
  writer.begin_object();
  writer.key("run_id");
  writer.write(context.run_id);
  writer.key("conversation_id");
  writer.write(context.conversation_id);
  if (context.trace_context != core::TraceContext{}) {
    writer.key("trace_context");
    writer.write(context.trace_context);
  }
  if (!context.llm_trace_metadata.empty()) {
    writer.key("llm_trace_metadata");
    writer.write(context.llm_trace_metadata);
  }
  writer.end_object();
}

}  // namespace

std::string ModelRequestContext::to_json_text() const {
  base::Writer writer;
  write_context(writer, *this);
  return writer.take();
}

base::Json ModelRequestContext::to_json() const {
  base::Json json;
  base::Writer writer(json);
  write_context(writer, *this);
  return json;
}

namespace {

std::shared_ptr<const ModelRequestParameters> shared_or_empty(std::shared_ptr<const ModelRequestParameters> params) {
  if (params) return params;
  static const auto empty = std::make_shared<const ModelRequestParameters>();
  return empty;
}

}  // namespace

ModelCall::ModelCall(MessageHistory messages, std::optional<ModelSettings> settings,
                     std::shared_ptr<const ModelRequestParameters> params, ModelRequestContext context)
    : messages(std::move(messages)),
      settings(std::move(settings)),
      params(shared_or_empty(std::move(params))),
      context(std::move(context)) {}

ModelCall::ModelCall(MessageList messages, std::optional<ModelSettings> settings, ModelRequestParameters params,
                     ModelRequestContext context)
    : ModelCall(MessageHistory(std::move(messages)), std::move(settings),
                std::make_shared<const ModelRequestParameters>(std::move(params)), std::move(context)) {}

}  // namespace quorvantis::model

QUORVANTIS_DEFINE_RECORD(quorvantis::model::ToolDefinition);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::NativeToolDefinition);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ModelRequestParameters);
