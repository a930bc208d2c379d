#pragma once
// The model of a ChatGPT account's Codex backend: an OpenAI Responses protocol client whose
// transport is the OAuth bearer client over the account's tokens. The backend serves streamed
// replies only, so whole requests are refused before anything is asked or sent.

#include <memory>
#include <string>
#include <string_view>

#include "quorvantis/base/time.hpp"
#include "quorvantis/model/adapter.hpp"
#include "quorvantis/model/http_config.hpp"
#include "quorvantis/model_client/protocol_client.hpp"
#include "quorvantis/oauth/codex_constants.hpp"
#include "quorvantis/oauth/token_source.hpp"

namespace quorvantis::oauth {

inline constexpr std::string_view kCodexRequiresStreaming =
    "Codex OAuth Responses API requires streaming. Use request_stream_incremental or a streaming agent run.";
inline constexpr std::string_view kOAuthProviderMetadata = "oauth_provider";

class CodexOAuthResponsesModel final : public model::ModelAdapter {
 public:
  explicit CodexOAuthResponsesModel(std::shared_ptr<model_client::ProtocolModelClient> client)
      : client_(std::move(client)) {}

  std::string model_name() const override { return client_->model_name(); }
  std::optional<std::string> provider_name() const override { return std::string(kCodexProviderName); }
  model::ModelProfile profile() const override { return client_->profile(); }
  std::optional<model::ModelSettings> default_settings() const override { return client_->default_settings(); }
  std::unique_ptr<model::ModelRunSession> start_run_session() const override { return client_->start_run_session(); }

  model::ModelTask<model::ModelResponse> request(model::ModelCall call) const override;
  model::ModelTask<model::ModelEvents> request_stream(model::ModelCall call) const override;
  model::ModelTask<model::ModelResponseEventStream> request_stream_incremental(model::ModelCall call) const override;

  const model_client::ProtocolModelClient& client() const { return *client_; }

 private:
  std::shared_ptr<model_client::ProtocolModelClient> client_;
};

namespace codex_model {

// The OpenAI Responses profile with thinking required.
model::ModelProfile codex_model_profile();

// A Codex model over `token_source` at the configured endpoint: the configuration's metadata says
// "oauth_provider" "codex", and the transport is a bearer client over a new default client, which
// refuses reserved extra headers. `clock` stamps the start of websocket requests.
model::ModelResult<std::shared_ptr<CodexOAuthResponsesModel>> build_codex_model(
    std::string model_name, std::shared_ptr<OAuthTokenSource> token_source, model::HttpModelConfig http_config,
    model::HeaderMap extra_headers, std::shared_ptr<const base::Clock> clock = base::system_clock());

}  // namespace codex_model

namespace provider {

// A Codex model over the tokens of `store`, at the backend's own endpoint; touches no file.
model::ModelResult<std::shared_ptr<CodexOAuthResponsesModel>> build_codex_model_with_store(
    std::string model_name, OAuthStore store, model::HeaderMap extra_headers = {});

// The OAuth model of `provider_name` (only "codex", exactly) over the default auth file.
model::ModelResult<std::shared_ptr<CodexOAuthResponsesModel>> infer_oauth_model(std::string_view provider_name,
                                                                                std::string model_name);

}  // namespace provider

}  // namespace quorvantis::oauth
