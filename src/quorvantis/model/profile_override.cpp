#include "quorvantis/model/profile_override.hpp"

namespace quorvantis::model {

ProfileOverrideModel::ProfileOverrideModel(std::shared_ptr<const ModelAdapter> inner, ModelProfile profile)
    : default_settings_(inner->default_settings()),
      model_name_(inner->model_name()),
      provider_name_(inner->provider_name()),
      profile_(std::move(profile)),
      inner_(std::move(inner)) {}

ProfileOverrideModel ProfileOverrideModel::with_default_settings(ModelSettings settings) && {
  default_settings_ = std::move(settings);
  return std::move(*this);
}

std::unique_ptr<ModelRunSession> ProfileOverrideModel::start_run_session() const {
  return inner_->start_run_session();
}

// The forwarding coroutines keep the wrapped model alive until the request completes.
ModelTask<ModelResponse> ProfileOverrideModel::request(ModelCall call) const {
  auto inner = inner_;
  co_return co_await inner->request(std::move(call));
}

ModelTask<ModelEvents> ProfileOverrideModel::request_stream(ModelCall call) const {
  auto inner = inner_;
  co_return co_await inner->request_stream(std::move(call));
}

ModelTask<ModelResponseEventStream> ProfileOverrideModel::request_stream_incremental(ModelCall call) const {
  auto inner = inner_;
  co_return co_await inner->request_stream_incremental(std::move(call));
}

ModelTask<usage::Usage> ProfileOverrideModel::count_tokens(const std::vector<ModelMessage>& messages,
                                                           const std::optional<ModelSettings>& settings,
                                                           const ModelRequestParameters& params) const {
  auto inner = inner_;
  co_return co_await inner->count_tokens(messages, settings, params);
}

}  // namespace quorvantis::model
