#pragma once
// The stream of raw provider events of one model response, read from server-sent events or a
// websocket: a bounded channel filled by the producer task, watched by the request's cancellation
// token. Items that a reader took but wants the consumer to see are pushed back in front of it and
// served, in order, before anything new is read from the channel.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvantis/async/channel.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/core/cancellation_token.hpp"
#include "quorvantis/model/credential_redaction.hpp"
#include "quorvantis/model/model_error.hpp"

namespace quorvantis::transport {

inline constexpr std::string_view kInvalidSseJson = "invalid server-sent event JSON: ";

// A server-sent event's data values joined with line feeds, read as one JSON value; "[DONE]" reads
// as a JSON null.
std::expected<base::Json, model::ModelError> parse_sse_json_event(std::string_view joined_data);

// One raw event: a value read already (a websocket message, a scripted event), or a server-sent
// event's data as it came, which the producer hands over unread so that building the value is the
// consumer's work, done once and only where a value is needed.
class ModelEvent {
 public:
  ModelEvent(base::Json value) : held_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  static ModelEvent sse_data(std::string joined_data) { return ModelEvent(std::move(joined_data)); }

  bool is_text() const { return std::holds_alternative<std::string>(held_); }
  // The data as it came, for an event not read yet.
  std::string_view text() const { return std::get<std::string>(held_); }
  // The event as a value, its data read in place the first time; the error when it is no JSON.
  std::expected<base::Json*, model::ModelError> json();
  std::expected<base::Json, model::ModelError> take_json() &&;

 private:
  explicit ModelEvent(std::string joined_data) : held_(std::move(joined_data)) {}

  std::variant<base::Json, std::string> held_;
};

// One raw event, or the error that the transport reports in its place.
using ModelEventItem = std::expected<ModelEvent, model::ModelError>;

// The item's value: its error, or its event read as a value.
inline std::expected<base::Json, model::ModelError> take_event_json(ModelEventItem item) {
  if (!item) return base::forward_error(std::move(item));
  return std::move(*item).take_json();
}

inline constexpr std::string_view kEventStreamCancelled = "model event stream cancellation requested";

// The sending end of a stream's channel. The channel carries batches, so a producer that reads
// many events at once (a server-sent-event body chunk) hands them all over with one channel
// operation, and the reader takes them with one.
class ModelEventSender {
 public:
  using Batch = std::vector<ModelEventItem>;

  explicit ModelEventSender(async::Sender<Batch> inner) : inner_(std::move(inner)) {}

  std::expected<void, async::TrySendError<ModelEventItem>> try_send(ModelEventItem item) const;
  boost::asio::awaitable<std::expected<void, async::SendError<ModelEventItem>>> send(ModelEventItem item) const;
  // Sends `items` as one batch, waiting for room, and leaves `items` empty; false when nobody reads
  // any more.
  boost::asio::awaitable<bool> send_batch(Batch& items) const;

 private:
  async::Sender<Batch> inner_;
};

class ModelEventStream {
 public:
  using Sender = ModelEventSender;
  using Receiver = async::Receiver<ModelEventSender::Batch>;

  // Room of the channel between a streaming producer and its reader, in batches.
  static constexpr std::size_t kChannelCapacity = 32;

  // A stream that has ended, with a fresh token.
  ModelEventStream();
  // `cancel_on_drop`, when given, is cancelled once the stream is dropped, for a producer that must
  // not outlive its reader.
  ModelEventStream(Receiver receiver, core::CancellationToken cancellation,
                   std::optional<core::CancellationToken> cancel_on_drop = std::nullopt);
  ModelEventStream(ModelEventStream&& other) noexcept;
  ModelEventStream& operator=(ModelEventStream&& other) noexcept;
  ~ModelEventStream();

  // A stream over a fresh channel of `capacity` batches, and the channel's sending end.
  static std::pair<Sender, ModelEventStream> channel(core::CancellationToken cancellation,
                                                     std::size_t capacity = kChannelCapacity);
  // A fresh channel's two ends, for a stream made later from the receiver.
  static std::pair<Sender, Receiver> open_channel(std::size_t capacity = kChannelCapacity);

  const core::CancellationToken& cancellation_token() const { return cancellation_; }

  // The credentials the request carried: every error item `recv` gives is cleared of them, and a
  // reader that builds an error from an event clears it with `redact`.
  void set_credentials(model::Credentials credentials) { credentials_ = std::move(credentials); }
  const model::Credentials& credentials() const { return credentials_; }
  model::ModelError redact(model::ModelError error) const {
    return model::redact_credentials(std::move(error), credentials_);
  }

  // Pushed-back items first, then the channel; none once every sender is gone and all was read.
  // Once the token is cancelled every call gives the cancelled error, items pending or not.
  boost::asio::awaitable<std::optional<ModelEventItem>> recv();

  // The same stream with `items`, in their order, in front of any items already pushed back.
  ModelEventStream prepend_events(std::vector<ModelEventItem> items) &&;

 private:
  void drop();

  std::deque<ModelEventItem> pending_;  // pushed back in front, served first
  ModelEventSender::Batch batch_;       // the batch being served, in place, from `next_`
  std::size_t next_ = 0;
  Receiver receiver_;
  core::CancellationToken cancellation_;
  std::optional<core::CancellationToken> cancel_on_drop_;
  model::Credentials credentials_;
};

inline ModelEventStream prepend_events(ModelEventStream stream, std::vector<ModelEventItem> items) {
  return std::move(stream).prepend_events(std::move(items));
}

}  // namespace quorvantis::transport
