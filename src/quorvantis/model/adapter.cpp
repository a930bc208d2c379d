#include "quorvantis/model/adapter.hpp"
#include "quorvantis/base/record_codec.hpp"

// GCC 12 sees through the frame allocation of a coroutine that completes without suspending and
// takes Asio's aligned frame allocator for a mismatched delete: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvantis::model {

namespace {

constexpr std::string_view kNoFinalResult = "model stream did not produce a final result";

// The stream's items until the first final result; a failure item ends the wait with that error.
boost::asio::awaitable<ModelResult<ModelResponse>> final_of(ModelResponseEventStream stream) {
  while (auto item = co_await stream.recv()) {
    if (!item->has_value()) co_return std::unexpected(std::move(item->error()));
    if (auto* response = std::get_if<ModelResponse>(&**item)) co_return std::move(*response);
  }
  co_return std::unexpected(ModelError::unsupported_response(std::string(kNoFinalResult)));
}

}  // namespace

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

ModelResult<ModelResponse> first_final_result(ModelEvents events) {
  for (auto& event : events) {
    if (auto* response = std::get_if<ModelResponse>(&event)) return std::move(*response);
  }
  return std::unexpected(ModelError::unsupported_response(std::string(kNoFinalResult)));
}

boost::asio::awaitable<void> ModelRunSession::close() { co_return; }

ModelTask<ModelResponse> ModelRunSession::request_stream_final(std::vector<ModelMessage> messages,
                                                               std::optional<ModelSettings> settings,
                                                               ModelRequestParameters params,
                                                               ModelRequestContext context) {
  auto stream = co_await request_stream_incremental(std::move(messages), std::move(settings), std::move(params),
                                                    std::move(context));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return co_await final_of(std::move(*stream));
}

std::unique_ptr<ModelRunSession> ModelAdapter::start_run_session() const {
  return std::make_unique<DefaultModelRunSession>(*this);
}

ModelTask<ModelResponse> ModelAdapter::request_stream_final(std::vector<ModelMessage> messages,
                                                            std::optional<ModelSettings> settings,
                                                            ModelRequestParameters params,
                                                            ModelRequestContext context) const {
  auto events =
      co_await request_stream(std::move(messages), std::move(settings), std::move(params), std::move(context));
  if (!events) co_return std::unexpected(std::move(events.error()));
  co_return first_final_result(std::move(*events));
}

ModelTask<usage::Usage> ModelAdapter::count_tokens(const std::vector<ModelMessage>&,
                                                   const std::optional<ModelSettings>&,
                                                   const ModelRequestParameters&) const {
  co_return usage::Usage{};
}

// A model owned by a shared pointer is kept alive by its session; one that is not (a model on
// the stack of a test, say) is borrowed through a pointer that owns nothing.
DefaultModelRunSession::DefaultModelRunSession(const ModelAdapter& model) : model_(model.weak_from_this().lock()) {
  if (!model_) model_ = std::shared_ptr<const ModelAdapter>(std::shared_ptr<void>(), &model);
}

ModelTask<ModelResponseEventStream> DefaultModelRunSession::request_stream_incremental(
    std::vector<ModelMessage> messages, std::optional<ModelSettings> settings, ModelRequestParameters params,
    ModelRequestContext context) {
  auto model = model_;
  co_return co_await model->request_stream_incremental(std::move(messages), std::move(settings), std::move(params),
                                                       std::move(context));
}

ModelTask<ModelResponse> DefaultModelRunSession::request_stream_final(std::vector<ModelMessage> messages,
                                                                      std::optional<ModelSettings> settings,
                                                                      ModelRequestParameters params,
                                                                      ModelRequestContext context) {
  auto model = model_;
  co_return co_await model->request_stream_final(std::move(messages), std::move(settings), std::move(params),
                                                 std::move(context));
}

}  // namespace quorvantis::model

QUORVANTIS_DEFINE_RECORD(quorvantis::model::ToolDefinition);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::NativeToolDefinition);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ModelRequestParameters);
