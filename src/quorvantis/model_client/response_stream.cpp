#include "quorvantis/model_client/response_stream.hpp"

#include "quorvantis/async/channel.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/model/guard.hpp"
#include "quorvantis/model_client/protocol_client.hpp"
#include "quorvantis/model_client/wire_body.hpp"
#include "quorvantis/providers/openai_responses/replay_items.hpp"
#include "quorvantis/providers/openai_responses/stream.hpp"
#include "quorvantis/transport/diagnostics.hpp"
#include "quorvantis/transport/websocket.hpp"

namespace quorvantis::model_client {

namespace {

namespace asio = boost::asio;
namespace websocket = transport::websocket;
using model::ModelError;
using model::ModelResult;
using transport::HttpRequest;
using transport::ModelEventItem;
using transport::ModelEventStream;
using transport::ModelHttpClient;
using transport::WebSocketTurn;
using Sender = model::ModelResponseEventStream::Sender;

// Where a session's stream records the final response before delivering it.
struct Recorder {
  LastResponseSlot& slot;
  const std::optional<model::ModelSettings>& settings;
  std::uint64_t connection;
};

// Reads `raw` through a fresh parser and sends every record it gives. Ends with success when the
// raw stream ends after "response.completed" or when the receiver is gone; otherwise with the
// failure, which the caller delivers. `emitted` is set once a record has been delivered.
asio::awaitable<ModelResult<void>> forward_openai_response_events(ModelEventStream& raw, const Sender& sender,
                                                                  bool& emitted, const Recorder* recorder) {
  providers::openai_responses::OpenAiResponsesStreamParser parser;
  for (;;) {
    std::optional<ModelEventItem> item = co_await raw.recv();
    if (!item) {
      if (parser.completed()) co_return ModelResult<void>{};
      co_return std::unexpected(ModelError::response_parsing(std::string(kMissingCompleted)));
    }
    if (!item->has_value()) co_return std::unexpected(std::move(item->error()));
    // Errors read from an event (a failed response, an error event) may echo the request's key.
    auto value = (*item)->json();
    if (!value) co_return std::unexpected(raw.redact(std::move(value.error())));
    auto events = parser.push_event(**value);
    if (!events) co_return std::unexpected(raw.redact(std::move(events.error())));
    for (auto& event : *events) {
      if (recorder != nullptr) {
        if (const auto* response = std::get_if<model::ModelResponse>(&event)) {
          record_last_response(recorder->slot, *response, recorder->settings, recorder->connection);
        }
      }
      auto sent = co_await sender.send(model::ModelStreamItem(std::move(event)));
      if (!sent) co_return ModelResult<void>{};
      emitted = true;
    }
  }
}

asio::awaitable<bool> send_item(const Sender& sender, model::ModelStreamItem item) {
  auto sent = co_await sender.send(std::move(item));
  co_return sent.has_value();
}

asio::awaitable<void> forward_http_fallback(SessionFallbackPlan plan, Sender sender, ModelError error,
                                            bool emitted) {
  plan.websocket_disabled->store(true);
  mark_last_response_failed(*plan.last_response);
  model::StreamDiagnostic diagnostic =
      transport::transport_fallback_diagnostic(plan.provider_name, plan.model_name, error);
  // A caller that stopped listening gets no paid request sent on its behalf.
  const bool listening = co_await send_item(sender, model::ModelStreamItem(std::move(diagnostic)));
  if (!listening) co_return;
  attach_deferred(plan.request, std::move(plan.deferred));
  if (plan.audit) plan.audit->record(plan.provider_name, plan.model_name, true, plan.request);
  auto stream = co_await send_event_stream_with_retries(plan.http_client, plan.sleeper, plan.retry_policy,
                                                        std::move(plan.request));
  if (!stream) {
    (void)co_await send_item(sender, base::forward_error(std::move(stream)));
    co_return;
  }
  auto forwarded = co_await forward_openai_response_events(*stream, sender, emitted, nullptr);
  if (!forwarded) (void)co_await send_item(sender, base::forward_error(std::move(forwarded)));
}

asio::awaitable<void> canonical_task(ModelEventStream raw, Sender sender,
                                     std::optional<model::StreamDiagnostic> diagnostic) {
  if (diagnostic) {
    const bool listening = co_await send_item(sender, model::ModelStreamItem(std::move(*diagnostic)));
    if (!listening) co_return;
  }
  bool emitted = false;
  auto forwarded = co_await forward_openai_response_events(raw, sender, emitted, nullptr);
  if (!forwarded) (void)co_await send_item(sender, base::forward_error(std::move(forwarded)));
}

asio::awaitable<void> session_task(ModelEventStream raw, Sender sender,
                                   std::optional<model::StreamDiagnostic> diagnostic, LastResponseHandle slot,
                                   std::optional<model::ModelSettings> settings,
                                   std::optional<SessionFallbackPlan> plan, std::uint64_t connection) {
  if (diagnostic) {
    const bool listening = co_await send_item(sender, model::ModelStreamItem(std::move(*diagnostic)));
    if (!listening) co_return;
  }
  bool emitted = false;
  const Recorder recorder{*slot, settings, connection};
  auto forwarded = co_await forward_openai_response_events(raw, sender, emitted, &recorder);
  if (forwarded) co_return;
  ModelError error = std::move(forwarded.error());
  // A stream that delivered model events never falls back.
  if (!emitted && plan && websocket::should_fallback_websocket_to_http(error)) {
    { ModelEventStream released = std::move(raw); }  // the websocket goes before HTTP starts
    co_await forward_http_fallback(std::move(*plan), std::move(sender), std::move(error), emitted);
    co_return;
  }
  mark_last_response_failed(*slot);
  (void)co_await send_item(sender, std::unexpected(std::move(error)));
}

asio::awaitable<void> setup_error_task(ModelError error, Sender sender, model::StreamDiagnostic diagnostic,
                                       SessionFallbackPlan plan) {
  const bool listening = co_await send_item(sender, model::ModelStreamItem(std::move(diagnostic)));
  if (!listening) co_return;
  if (websocket::should_fallback_websocket_to_http(error)) {
    co_await forward_http_fallback(std::move(plan), std::move(sender), std::move(error), false);
    co_return;
  }
  mark_last_response_failed(*plan.last_response);
  (void)co_await send_item(sender, std::unexpected(std::move(error)));
}

}  // namespace

void record_last_response(LastResponseSlot& slot, const model::ModelResponse& response,
                          const std::optional<model::ModelSettings>& settings, std::uint64_t connection) {
  auto recorded = std::make_shared<const LastResponse>(
      LastResponse{response.provider ? response.provider->response_id.value_or(std::string()) : std::string(),
                   providers::openai_responses::response_replay_items(response, settings), connection});
  std::lock_guard lock(slot.mutex);
  slot.last_response = std::move(recorded);
  slot.failed = false;
}

void mark_last_response_failed(LastResponseSlot& slot) {
  std::lock_guard lock(slot.mutex);
  slot.last_response.reset();
  slot.failed = true;
}

asio::awaitable<ModelResult<ModelEventStream>> send_event_stream_with_retries(
    std::shared_ptr<ModelHttpClient> http_client, std::shared_ptr<model::ModelSleeper> sleeper,
    model::RetryPolicy policy, HttpRequest request) {
  const core::CancellationToken token = request.cancellation_token;
  const std::uint32_t limit = policy.attempt_limit();
  std::uint32_t attempts = 0;
  co_return co_await model::retry_with_policy<ModelEventStream>(
      policy, *sleeper, &token, [&]() -> asio::awaitable<ModelResult<ModelEventStream>> {
        // Only an attempt that another may follow needs a copy: the last one takes the request.
        HttpRequest attempt = ++attempts < limit ? request : std::move(request);
        auto stream = co_await http_client->send_event_stream_incremental(std::move(attempt));
        co_return stream;
      });
}

model::ModelResponseEventStream canonical_openai_response_stream(ModelEventStream raw, core::CancellationToken token,
                                                                 std::optional<model::StreamDiagnostic> diagnostic) {
  auto [sender, receiver] = async::channel<model::ModelStreamItem>(kResponseChannelCapacity);
  async::spawn(canonical_task(std::move(raw), std::move(sender), std::move(diagnostic)));
  return model::ModelResponseEventStream(std::move(receiver), std::move(token));
}

model::ModelResponseEventStream canonical_openai_response_stream_for_session(
    WebSocketTurn turn, core::CancellationToken token, std::optional<model::StreamDiagnostic> diagnostic,
    LastResponseHandle slot, std::optional<model::ModelSettings> settings, std::optional<SessionFallbackPlan> plan) {
  auto [sender, receiver] = async::channel<model::ModelStreamItem>(kResponseChannelCapacity);
  async::spawn(session_task(std::move(turn.stream), std::move(sender), std::move(diagnostic), std::move(slot),
                            std::move(settings), std::move(plan), turn.connection));
  return model::ModelResponseEventStream(std::move(receiver), std::move(token), std::move(turn.stop));
}

model::ModelResponseEventStream openai_response_stream_from_websocket_setup_error(model::ModelError error,
                                                                                core::CancellationToken token,
                                                                                model::StreamDiagnostic diagnostic,
                                                                                SessionFallbackPlan plan) {
  auto [sender, receiver] = async::channel<model::ModelStreamItem>(kResponseChannelCapacity);
  async::spawn(setup_error_task(std::move(error), std::move(sender), std::move(diagnostic), std::move(plan)));
  return model::ModelResponseEventStream(std::move(receiver), std::move(token));
}

asio::awaitable<ModelResult<model::ModelResponseEventStream>> ProtocolModelClient::openai_response_stream_from_request(
    HttpRequest request) const {
  if (!model::guard::ALLOW_REAL_MODEL_REQUESTS.load()) {
    co_return std::unexpected(ModelError::real_model_request_blocked(request.url));
  }
  audit(request, true);
  core::CancellationToken token = request.cancellation_token;
  auto stream = co_await send_event_stream_with_retries(http_client_, sleeper_, http_config_->retry_policy,
                                                        std::move(request));
  if (!stream) co_return base::forward_error(std::move(stream));
  co_return canonical_openai_response_stream(std::move(*stream), std::move(token), std::nullopt);
}

}  // namespace quorvantis::model_client
