#pragma once
// The receiving end of a streamed model request: a bounded channel filled by the task performing
// the request, watched by the request's cancellation token.

#include <cstddef>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/async/channel.hpp"
#include "quorvantis/core/cancellation_token.hpp"
#include "quorvantis/model/model_error.hpp"
#include "quorvantis/model/stream_events.hpp"

namespace quorvantis::model {

// What a producer sends: an event, or the failure of the request.
using ModelStreamItem = std::expected<ModelResponseStreamEvent, ModelError>;

inline constexpr std::string_view kStreamCancelledReason = "model stream cancellation requested";

class ModelResponseEventStream {
 public:
  using Receiver = async::Receiver<ModelStreamItem>;
  using Sender = async::Sender<ModelStreamItem>;

  // `cancel_on_drop`, when given, is cancelled once the stream is dropped, so that a producer
  // doing background work stops when its consumer goes away.
  ModelResponseEventStream(Receiver receiver, core::CancellationToken cancellation,
                           std::optional<core::CancellationToken> cancel_on_drop = std::nullopt);
  ModelResponseEventStream(ModelResponseEventStream&& other) noexcept;
  ModelResponseEventStream& operator=(ModelResponseEventStream&& other) noexcept;
  ~ModelResponseEventStream();

  // The next item, or nothing once the channel is closed and drained. Once the token is
  // cancelled every call yields the cancelled error, even while events are still buffered.
  boost::asio::awaitable<std::optional<ModelStreamItem>> recv();

  const core::CancellationToken& cancellation() const { return cancellation_; }

 private:
  void drop();

  Receiver receiver_;
  core::CancellationToken cancellation_;
  std::optional<core::CancellationToken> cancel_on_drop_;
};

}  // namespace quorvantis::model
