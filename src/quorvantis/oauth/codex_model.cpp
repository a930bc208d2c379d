#include "quorvantis/oauth/codex_model.hpp"

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/oauth/bearer_client.hpp"

namespace quorvantis::oauth {

using model::ModelError;

model::ModelTask<model::ModelResponse> CodexOAuthResponsesModel::request(model::ModelCall) const {
  co_return std::unexpected(ModelError::transport(std::string(kCodexRequiresStreaming)));
}

model::ModelTask<model::ModelEvents> CodexOAuthResponsesModel::request_stream(model::ModelCall call) const {
  const std::shared_ptr<model_client::ProtocolModelClient> client = client_;
  auto events = co_await client->request_stream(std::move(call));
  co_return events;
}

model::ModelTask<model::ModelResponseEventStream> CodexOAuthResponsesModel::request_stream_incremental(
    model::ModelCall call) const {
  const std::shared_ptr<model_client::ProtocolModelClient> client = client_;
  auto stream = co_await client->request_stream_incremental(std::move(call));
  co_return stream;
}

namespace codex_model {

model::ModelProfile codex_model_profile() {
  // Thinking, tools and image input are already on in the family's profile.
  model::ModelProfile profile = model::ModelProfile::for_protocol(model::ProtocolFamily::open_ai_responses);
  profile.thinking_required = true;
  return profile;
}

model::ModelResult<std::shared_ptr<CodexOAuthResponsesModel>> build_codex_model(
    std::string model_name, std::shared_ptr<OAuthTokenSource> token_source, model::HttpModelConfig http_config,
    model::HeaderMap extra_headers, std::shared_ptr<const base::Clock> clock) {
  if (!http_config.metadata.is_object()) http_config.metadata = base::Json::object();
  http_config.metadata[std::string(kOAuthProviderMetadata)] = std::string(kCodexProviderName);
  auto transport = OAuthBearerHttpClient::with_default_http_client(
      std::move(token_source), std::string(kCodexProviderName), std::move(extra_headers), std::move(clock));
  if (!transport) return base::forward_error(std::move(transport));
  auto client = std::make_shared<model_client::ProtocolModelClient>(
      std::string(kCodexProviderName), std::move(model_name), codex_model_profile(), std::move(http_config),
      std::move(*transport));
  return std::make_shared<CodexOAuthResponsesModel>(std::move(client));
}

}  // namespace codex_model

namespace provider {

model::ModelResult<std::shared_ptr<CodexOAuthResponsesModel>> build_codex_model_with_store(
    std::string model_name, OAuthStore store, model::HeaderMap extra_headers) {
  auto source = create_codex_token_source(std::move(store));
  if (!source) return std::unexpected(ModelError::transport(source.error().display()));
  auto base_url = CodexDeployment::from_environment().base_url;
  if (base_url.empty()) {
    return std::unexpected(
        ModelError::transport(fmt::format("the Codex backend is not configured: set {}", kCodexBaseUrlVariable)));
  }
  model::HttpModelConfig config(std::move(base_url), "responses");
  config.max_tokens_field = model::MaxTokensField::omit;
  return codex_model::build_codex_model(std::move(model_name), std::move(*source), std::move(config),
                                        std::move(extra_headers));
}

model::ModelResult<std::shared_ptr<CodexOAuthResponsesModel>> infer_oauth_model(std::string_view provider_name,
                                                                                std::string model_name) {
  if (provider_name != kCodexProviderName) {
    return std::unexpected(ModelError::transport(fmt::format("unknown OAuth provider: {}", provider_name)));
  }
  return build_codex_model_with_store(std::move(model_name), OAuthStore::default_store());
}

}  // namespace provider

}  // namespace quorvantis::oauth
