#include "quorvantis/model/adapter.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record_codec.hpp"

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

ModelResult<ModelResponse> first_final_result(ModelEvents events) {
  for (auto& event : events) {
    if (auto* response = std::get_if<ModelResponse>(&event)) return std::move(*response);
  }
  return std::unexpected(ModelError::unsupported_response(std::string(kNoFinalResult)));
}

boost::asio::awaitable<void> ModelRunSession::close() { co_return; }

ModelTask<ModelResponse> ModelRunSession::request_stream_final(ModelCall call) {
  auto stream = co_await request_stream_incremental(std::move(call));
  if (!stream) co_return base::forward_error(std::move(stream));
  co_return co_await final_of(std::move(*stream));
}

std::unique_ptr<ModelRunSession> ModelAdapter::start_run_session() const {
  return std::make_unique<DefaultModelRunSession>(*this);
}

ModelTask<ModelResponse> ModelAdapter::request_stream_final(ModelCall call) const {
  auto events = co_await request_stream(std::move(call));
  if (!events) co_return base::forward_error(std::move(events));
  co_return first_final_result(std::move(*events));
}

ModelTask<usage::Usage> ModelAdapter::count_tokens(const MessageList&, const std::optional<ModelSettings>&,
                                                   const ModelRequestParameters&) const {
  co_return usage::Usage{};
}

// A model owned by a shared pointer is kept alive by its session; one that is not (a model on
// the stack of a test, say) is borrowed through a pointer that owns nothing.
DefaultModelRunSession::DefaultModelRunSession(const ModelAdapter& model) : model_(model.weak_from_this().lock()) {
  if (!model_) model_ = std::shared_ptr<const ModelAdapter>(std::shared_ptr<void>(), &model);
}

ModelTask<ModelResponseEventStream> DefaultModelRunSession::request_stream_incremental(ModelCall call) {
  auto model = model_;
  co_return co_await model->request_stream_incremental(std::move(call));
}

ModelTask<ModelResponse> DefaultModelRunSession::request_stream_final(ModelCall call) {
  auto model = model_;
  co_return co_await model->request_stream_final(std::move(call));
}

}  // namespace quorvantis::model
