#include "quorvantis/model/event_stream_prepend.hpp"

#include <iterator>

#include "quorvantis/core/cancellation_race.hpp"

namespace quorvantis::transport {

ModelEventStream::ModelEventStream(Receiver receiver, core::CancellationToken cancellation,
                                   std::optional<core::CancellationToken> cancel_on_drop)
    : receiver_(std::move(receiver)),
      cancellation_(std::move(cancellation)),
      cancel_on_drop_(std::move(cancel_on_drop)) {}

ModelEventStream::ModelEventStream() : ModelEventStream(async::channel<ModelEventItem>(1).second, {}) {}

ModelEventStream::ModelEventStream(ModelEventStream&& other) noexcept
    : pending_(std::move(other.pending_)),
      receiver_(std::move(other.receiver_)),
      cancellation_(other.cancellation_),
      cancel_on_drop_(std::exchange(other.cancel_on_drop_, std::nullopt)) {}

ModelEventStream& ModelEventStream::operator=(ModelEventStream&& other) noexcept {
  if (this != &other) {
    drop();
    pending_ = std::move(other.pending_);
    receiver_ = std::move(other.receiver_);
    cancellation_ = other.cancellation_;
    cancel_on_drop_ = std::exchange(other.cancel_on_drop_, std::nullopt);
  }
  return *this;
}

ModelEventStream::~ModelEventStream() { drop(); }

void ModelEventStream::drop() {
  if (cancel_on_drop_) cancel_on_drop_->cancel();
  cancel_on_drop_.reset();
}

std::pair<ModelEventStream::Sender, ModelEventStream> ModelEventStream::channel(
    core::CancellationToken cancellation, std::size_t capacity) {
  auto [sender, receiver] = async::channel<ModelEventItem>(capacity);
  return {std::move(sender), ModelEventStream(std::move(receiver), std::move(cancellation))};
}

boost::asio::awaitable<std::optional<ModelEventItem>> ModelEventStream::recv() {
  for (;;) {
    // The token is looked at first on every wake-up, so cancellation wins over ready items.
    if (cancellation_.is_cancelled()) {
      co_return ModelEventItem(std::unexpected(model::ModelError::cancelled(std::string(kEventStreamCancelled))));
    }
    if (!pending_.empty()) {
      std::optional<ModelEventItem> item(std::move(pending_.front()));
      pending_.pop_front();
      co_return item;
    }
    if (receiver_.is_ready()) {
      // Ready means an item is queued or every sender is gone; this stream is the only
      // consumer, so an empty queue now means the end.
      co_return receiver_.try_recv();
    }
    // Only waits: the item (or the end) is taken at the top, after the token.
    auto arrival = receiver_.ready();
    (void)co_await core::race_cancellation(cancellation_, std::move(arrival));
  }
}

ModelEventStream ModelEventStream::prepend_events(std::vector<ModelEventItem> items) && {
  pending_.insert(pending_.begin(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  return std::move(*this);
}

}  // namespace quorvantis::transport
