#include "quorvantis/model/event_stream.hpp"

#include <utility>

#include "quorvantis/core/cancellation_race.hpp"

namespace quorvantis::model {

namespace {

ModelStreamItem cancelled_item() {
  return std::unexpected(ModelError::cancelled(std::string(kStreamCancelledReason)));
}

}  // namespace

ModelResponseEventStream::ModelResponseEventStream(Receiver receiver, core::CancellationToken cancellation,
                                                   std::optional<core::CancellationToken> cancel_on_drop)
    : receiver_(std::move(receiver)),
      cancellation_(std::move(cancellation)),
      cancel_on_drop_(std::move(cancel_on_drop)) {}

ModelResponseEventStream::ModelResponseEventStream(ModelResponseEventStream&& other) noexcept
    : receiver_(std::move(other.receiver_)),
      cancellation_(other.cancellation_),
      cancel_on_drop_(std::exchange(other.cancel_on_drop_, std::nullopt)) {}

ModelResponseEventStream& ModelResponseEventStream::operator=(ModelResponseEventStream&& other) noexcept {
  if (this != &other) {
    drop();
    receiver_ = std::move(other.receiver_);
    cancellation_ = other.cancellation_;
    cancel_on_drop_ = std::exchange(other.cancel_on_drop_, std::nullopt);
  }
  return *this;
}

ModelResponseEventStream::~ModelResponseEventStream() { drop(); }

void ModelResponseEventStream::drop() {
  if (cancel_on_drop_) cancel_on_drop_->cancel();
  cancel_on_drop_.reset();
}

boost::asio::awaitable<std::optional<ModelStreamItem>> ModelResponseEventStream::recv() {
  // The token is looked at first, so cancellation wins over ready items.
  if (cancellation_.is_cancelled()) co_return cancelled_item();
  if (receiver_.is_ready()) {
    // Ready means an item is queued or every sender is gone; this stream is the only consumer,
    // so an empty queue now means the end. No race is needed for what is already there.
    co_return receiver_.try_recv();
  }
  auto received = co_await core::race_cancellation(cancellation_, receiver_.recv());
  if (!received) co_return cancelled_item();
  co_return std::move(*received);
}

}  // namespace quorvantis::model
