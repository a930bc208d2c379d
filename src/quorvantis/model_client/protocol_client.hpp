#pragma once
// The model adapter that talks to a real provider: one model of one provider in one wire format,
// chosen by the profile's protocol family. Bodies come from the provider mappers, travel through a
// shared `ModelHttpClient` under the configured retry policy, and come back parsed.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/model/adapter.hpp"
#include "quorvantis/model/http_config.hpp"
#include "quorvantis/model/prepare_request.hpp"
#include "quorvantis/model/retry_loop.hpp"
#include "quorvantis/model_client/request_options.hpp"
#include "quorvantis/model_client/wire_body.hpp"
#include "quorvantis/transport/audit.hpp"
#include "quorvantis/transport/http_client.hpp"

namespace quorvantis::model_client {

class ProtocolModelClient final : public model::ModelAdapter {
 public:
  ProtocolModelClient(std::string provider_name, std::string model_name, model::ModelProfile profile,
                      model::HttpModelConfig http_config,
                      std::shared_ptr<transport::ModelHttpClient> http_client);

  // Builder options; each replaces what was there.
  ProtocolModelClient with_default_settings(model::ModelSettings settings) &&;
  ProtocolModelClient with_audit(transport::ProviderRequestAuditCapture audit) &&;
  ProtocolModelClient with_sleeper(std::shared_ptr<model::ModelSleeper> sleeper) &&;

  std::string model_name() const override { return facts_.model_name; }
  std::optional<std::string> provider_name() const override { return facts_.provider_name; }
  model::ModelProfile profile() const override { return facts_.profile; }
  std::optional<model::ModelSettings> default_settings() const override { return default_settings_; }

  // A run session over this client; it shares the client's ownership when the client is shared.
  std::unique_ptr<model::ModelRunSession> start_run_session() const override;
  model::ModelTask<model::ModelResponse> request(model::ModelCall call) const override;
  model::ModelTask<model::ModelEvents> request_stream(model::ModelCall call) const override;
  model::ModelTask<model::ModelResponseEventStream> request_stream_incremental(model::ModelCall call) const override;

  // The provider's JSON body for prepared messages, with the reasoning policy applied to the
  // settings and the structured-output switch added.
  model::ModelResult<base::Json> build_wire_body(const std::vector<model::ModelMessage>& messages,
                                                 const std::optional<model::ModelSettings>& settings,
                                                 const model::PreparedModelRequest& prepared) const;
  // The same body with the members that carry the conversation kept apart.
  model::ModelResult<WireBody> build_wire_body_parts(const std::vector<model::ModelMessage>& messages,
                                                     const std::optional<model::ModelSettings>& settings,
                                                     const model::PreparedModelRequest& prepared) const;
  model::HttpRequestOptions request_options(const model::ModelRequestContext& context,
                                            const std::optional<model::ModelSettings>& settings,
                                            const model::PreparedModelRequest& prepared) const;
  model::ModelResult<void> finalize_http_request(transport::HttpRequest& request) const;
  // The request of a streamed Responses turn, for the websocket ("response.create" event) or HTTP.
  // The body moves into the request: a caller that needs it again passes a copy.
  model::ModelResult<transport::HttpRequest> build_response_stream_request(
      base::Json body, const model::HttpRequestOptions& options, core::CancellationToken token,
      bool websocket) const;
  // The same from a body with deferred members; they stay apart in an HTTP request's body.
  model::ModelResult<transport::HttpRequest> build_response_stream_request(
      WireBody body, const model::HttpRequestOptions& options, core::CancellationToken token,
      bool websocket) const;
  // Sends `request` (a copy per attempt) under the configured retry policy.
  boost::asio::awaitable<model::ModelResult<transport::HttpResponse>> send_with_retries(
      const transport::HttpRequest& request) const;
  // The HTTP form of a streamed Responses turn: sent under the retry policy, read as stream records.
  boost::asio::awaitable<model::ModelResult<model::ModelResponseEventStream>>
  openai_response_stream_from_request(transport::HttpRequest request) const;
  // Hands the request to the audit capture, when there is one.
  void audit(const transport::HttpRequest& request, bool streamed) const;
  const std::shared_ptr<const transport::ProviderRequestAuditCapture>& audit_capture() const {
    return audit_;
  }
  const std::shared_ptr<model::ModelSleeper>& sleeper() const { return sleeper_; }

  const model::HttpModelConfig& http_config() const { return *http_config_; }
  const std::shared_ptr<transport::ModelHttpClient>& http_client() const { return http_client_; }
  const request_options::ClientFacts& facts() const { return facts_; }

 private:
  model::ModelResult<model::ModelResponse> parse_response(const base::Json& body) const;

  request_options::ClientFacts facts_;
  std::shared_ptr<const model::HttpModelConfig> http_config_;
  std::optional<model::ModelSettings> default_settings_;
  std::shared_ptr<const transport::ProviderRequestAuditCapture> audit_;
  std::shared_ptr<transport::ModelHttpClient> http_client_;
  std::shared_ptr<model::ModelSleeper> sleeper_;
};

inline constexpr std::string_view kResponseStreamTransportMetadata = "quorvantis.response_stream_transport";

}  // namespace quorvantis::model_client
