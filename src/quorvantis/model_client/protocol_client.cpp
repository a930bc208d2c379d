#include "quorvantis/model_client/protocol_client.hpp"

#include <utility>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/model/guard.hpp"
#include "quorvantis/model_client/output_schema.hpp"
#include "quorvantis/model_client/run_session.hpp"
#include "quorvantis/providers/anthropic/request.hpp"
#include "quorvantis/providers/anthropic/response.hpp"
#include "quorvantis/providers/bedrock.hpp"
#include "quorvantis/providers/gemini.hpp"
#include "quorvantis/providers/openai_chat.hpp"
#include "quorvantis/providers/openai_responses/request.hpp"
#include "quorvantis/providers/openai_responses/response.hpp"
#include "quorvantis/providers/settings.hpp"

namespace quorvantis::model_client {

namespace {

using model::ModelError;
using model::ModelResult;
using model::ProtocolFamily;
using transport::HttpRequest;
using transport::HttpResponse;
using transport::ModelHttpClient;
using transport::ProviderRequestAuditCapture;

// The key of the token limit; the numbering of `MaxTokensField` is the providers' own.
std::uint8_t token_field(model::MaxTokensField configured, std::uint8_t automatic) {
  return configured == model::MaxTokensField::automatic ? automatic : static_cast<std::uint8_t>(configured);
}

}  // namespace

ProtocolModelClient::ProtocolModelClient(std::string provider_name, std::string model_name,
                                         model::ModelProfile profile, model::HttpModelConfig http_config,
                                         std::shared_ptr<ModelHttpClient> http_client)
    : facts_{std::move(provider_name), std::move(model_name), std::move(profile)},
      http_config_(std::make_shared<const model::HttpModelConfig>(std::move(http_config))),
      http_client_(std::move(http_client)),
      sleeper_(std::make_shared<model::RuntimeSleeper>()) {}

ProtocolModelClient ProtocolModelClient::with_default_settings(model::ModelSettings settings) && {
  default_settings_ = std::move(settings);
  return std::move(*this);
}

ProtocolModelClient ProtocolModelClient::with_audit(ProviderRequestAuditCapture audit) && {
  audit_ = std::make_shared<const ProviderRequestAuditCapture>(std::move(audit));
  return std::move(*this);
}

ProtocolModelClient ProtocolModelClient::with_sleeper(std::shared_ptr<model::ModelSleeper> sleeper) && {
  sleeper_ = std::move(sleeper);
  return std::move(*this);
}

ModelResult<base::Json> ProtocolModelClient::build_wire_body(const std::vector<model::ModelMessage>& messages,
                                                             const std::optional<model::ModelSettings>& settings,
                                                             const model::PreparedModelRequest& prepared) const {
  auto body = build_wire_body_parts(messages, settings, prepared);
  if (!body) return base::forward_error(std::move(body));
  return std::move(*body).whole();
}

ModelResult<WireBody> ProtocolModelClient::build_wire_body_parts(const std::vector<model::ModelMessage>& messages,
                                                                 const std::optional<model::ModelSettings>& settings,
                                                                 const model::PreparedModelRequest& prepared) const {
  const std::optional<model::ModelSettings> policy = wire::provider_policy_settings(settings, facts_.profile);
  const std::optional<model::ModelSettings>& used = policy ? policy : settings;
  // Lent, not copied: the adapters read the definitions as a list.
  const auto tool_list = prepared.params.tools.shared();
  const auto& tools = *tool_list;
  const auto& native_tools = prepared.params.native_tools;
  const model::MaxTokensField configured = http_config_->max_tokens_field;
  std::vector<providers::DeferredMember> deferred;
  ModelResult<base::Json> body;
  switch (facts_.profile.protocol_family) {
    case ProtocolFamily::open_ai_chat_completions:
      body = providers::OpenAiChatAdapter::build_request_parts_with_options(
          facts_.model_name, messages, used, tools,
          token_field(configured, facts_.provider_name == "openai" ? providers::settings::kTokenFieldMaxCompletionTokens
                                                                   : providers::settings::kTokenFieldMaxTokens),
          deferred);
      break;
    case ProtocolFamily::open_ai_responses:
      body = providers::openai_responses::build_request_parts_with_options(
          facts_.model_name, messages, used, tools, native_tools,
          token_field(configured, providers::settings::kTokenFieldMaxOutputTokens), deferred);
      break;
    case ProtocolFamily::anthropic_messages:
      body = providers::anthropic::build_request(facts_.model_name, messages, used, tools);
      break;
    case ProtocolFamily::gemini_generate_content:
      body = providers::GeminiGenerateContentAdapter::build_request_with_native_tools(messages, used, tools,
                                                                                     native_tools);
      break;
    case ProtocolFamily::bedrock_converse:
      body = providers::BedrockConverseAdapter::build_request(facts_.model_name, messages, used, tools);
      break;
  }
  if (!body) return base::forward_error(std::move(body));
  output_schema::apply_output_schema(*body, facts_.profile, prepared);
  return WireBody{std::move(*body), std::move(deferred)};
}

model::HttpRequestOptions ProtocolModelClient::request_options(const model::ModelRequestContext& context,
                                                               const std::optional<model::ModelSettings>& settings,
                                                               const model::PreparedModelRequest& prepared) const {
  return request_options::request_options(facts_, context, settings, prepared);
}

ModelResult<void> ProtocolModelClient::finalize_http_request(HttpRequest& request) const {
  return request_options::finalize_http_request(facts_, request);
}

ModelResult<HttpRequest> ProtocolModelClient::build_response_stream_request(base::Json body,
                                                                            const model::HttpRequestOptions& options,
                                                                            core::CancellationToken token,
                                                                            bool websocket) const {
  base::Json sent;
  if (websocket) {
    sent = base::Json::object();
    if (body.is_object()) {
      for (auto& [key, value] : body.items()) {
        if (key != "background") sent[key] = std::move(value);
      }
    }
    sent["type"] = "response.create";
    sent["stream"] = true;
  } else {
    sent = std::move(body);
    if (sent.is_object()) sent["stream"] = true;
  }
  HttpRequest request = model::build_http_request(*http_config_, options, std::move(sent));
  request.cancellation_token = std::move(token);
  request.metadata[kResponseStreamTransportMetadata] = websocket ? "websocket" : "http";
  if (auto finalized = finalize_http_request(request); !finalized) return base::forward_error(std::move(finalized));
  return request;
}

ModelResult<HttpRequest> ProtocolModelClient::build_response_stream_request(WireBody body,
                                                                            const model::HttpRequestOptions& options,
                                                                            core::CancellationToken token,
                                                                            bool websocket) const {
  // A websocket turn is compared with the last one member by member: it takes the whole value.
  if (websocket) return build_response_stream_request(std::move(body).whole(), options, std::move(token), true);
  auto request = build_response_stream_request(std::move(body.value), options, std::move(token), false);
  if (request) attach_deferred(*request, std::move(body.deferred));
  return request;
}

boost::asio::awaitable<ModelResult<HttpResponse>> ProtocolModelClient::send_with_retries(
    const HttpRequest& request) const {
  // The client, its transport and its sleeper stay alive for the whole loop.
  const std::shared_ptr<ModelHttpClient> http_client = http_client_;
  const std::shared_ptr<model::ModelSleeper> sleeper = sleeper_;
  const std::shared_ptr<const model::HttpModelConfig> config = http_config_;
  co_return co_await model::retry_with_policy<HttpResponse>(
      config->retry_policy, *sleeper, &request.cancellation_token,
      [&]() -> boost::asio::awaitable<ModelResult<HttpResponse>> {
        HttpRequest attempt = request;
        auto response = co_await http_client->send(std::move(attempt));
        co_return response;
      });
}

void ProtocolModelClient::audit(const HttpRequest& request, bool streamed) const {
  if (audit_) audit_->record(facts_.provider_name, facts_.model_name, streamed, request);
}

ModelResult<model::ModelResponse> ProtocolModelClient::parse_response(const base::Json& body) const {
  switch (facts_.profile.protocol_family) {
    case ProtocolFamily::open_ai_chat_completions:
      return providers::OpenAiChatAdapter::parse_response(body);
    case ProtocolFamily::open_ai_responses:
      return providers::openai_responses::parse_response(body);
    case ProtocolFamily::anthropic_messages:
      return providers::anthropic::parse_response(body);
    case ProtocolFamily::gemini_generate_content:
      return providers::GeminiGenerateContentAdapter::parse_response(body);
    case ProtocolFamily::bedrock_converse:
      return providers::BedrockConverseAdapter::parse_response(body);
  }
  return std::unexpected(ModelError::unsupported_response("unknown protocol family"));
}

model::ModelTask<model::ModelResponse> ProtocolModelClient::request(model::ModelCall call) const {
  const auto keep_alive = weak_from_this().lock();
  const model::ModelRequestContext& context = call.context;
  model::PreparedModelRequest prepared = model::prepare_model_request(call, default_settings_, facts_.profile);
  auto body = build_wire_body_parts(*prepared.normalized_messages, prepared.settings, prepared);
  if (!body) co_return base::forward_error(std::move(body));
  const model::HttpRequestOptions options = request_options(context, prepared.settings, prepared);
  HttpRequest http = model::build_http_request(*http_config_, options, std::move(body->value));
  http.cancellation_token = context.cancellation;
  if (auto finalized = finalize_http_request(http); !finalized) co_return base::forward_error(std::move(finalized));
  attach_deferred(http, std::move(body->deferred));
  audit(http, false);
  if (!model::guard::ALLOW_REAL_MODEL_REQUESTS.load()) {
    co_return std::unexpected(ModelError::real_model_request_blocked(http.url));
  }
  auto response = co_await send_with_retries(http);
  if (!response) co_return base::forward_error(std::move(response));
  co_return parse_response(response->body);
}

model::ModelTask<model::ModelEvents> ProtocolModelClient::request_stream(model::ModelCall call) const {
  const auto keep_alive = weak_from_this().lock();
  auto stream = co_await request_stream_incremental(std::move(call));
  if (!stream) co_return base::forward_error(std::move(stream));
  model::ModelEvents events;
  while (auto item = co_await stream->recv()) {
    if (!item->has_value()) co_return std::unexpected(std::move(item->error()));
    events.push_back(std::move(**item));
  }
  co_return events;
}

std::unique_ptr<model::ModelRunSession> ProtocolModelClient::start_run_session() const {
  return std::make_unique<ProtocolModelClientRunSession>(*this);
}

model::ModelTask<model::ModelResponseEventStream> ProtocolModelClient::request_stream_incremental(
    model::ModelCall call) const {
  // A session of its own for this one call; the stream outlives it.
  ProtocolModelClientRunSession session(*this);
  auto stream = co_await session.request_stream_incremental(std::move(call));
  co_return stream;
}

}  // namespace quorvantis::model_client
