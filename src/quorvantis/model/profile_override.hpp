#pragma once
// A model reported with another profile and its own default settings; requests pass through.

#include <memory>

#include "quorvantis/model/adapter.hpp"

namespace quorvantis::model {

class ProfileOverrideModel final : public ModelAdapter {
 public:
  // Asks `inner` once for its name, provider name and default settings.
  ProfileOverrideModel(std::shared_ptr<const ModelAdapter> inner, ModelProfile profile);

  ProfileOverrideModel with_default_settings(ModelSettings settings) &&;

  std::string model_name() const override { return model_name_; }
  std::optional<std::string> provider_name() const override { return provider_name_; }
  ModelProfile profile() const override { return profile_; }
  std::optional<ModelSettings> default_settings() const override { return default_settings_; }

  // The wrapped model's own session.
  std::unique_ptr<ModelRunSession> start_run_session() const override;

  ModelTask<ModelResponse> request(ModelCall call) const override;
  ModelTask<ModelEvents> request_stream(ModelCall call) const override;
  ModelTask<ModelResponseEventStream> request_stream_incremental(ModelCall call) const override;
  ModelTask<usage::Usage> count_tokens(const std::vector<ModelMessage>& messages,
                                       const std::optional<ModelSettings>& settings,
                                       const ModelRequestParameters& params) const override;

  const std::shared_ptr<const ModelAdapter>& inner() const { return inner_; }

 private:
  std::optional<ModelSettings> default_settings_;
  std::string model_name_;
  std::optional<std::string> provider_name_;
  ModelProfile profile_;
  std::shared_ptr<const ModelAdapter> inner_;
};

}  // namespace quorvantis::model
