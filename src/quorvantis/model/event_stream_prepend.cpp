#include "quorvantis/model/event_stream_prepend.hpp"

#include <iterator>

#include <fmt/format.h>

#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/core/cancellation_race.hpp"

namespace quorvantis::transport {

std::expected<base::Json, model::ModelError> parse_sse_json_event(std::string_view joined_data) {
  // An object, the usual event, cannot be the end marker: no trimming for it.
  if (!joined_data.starts_with('{') && base::trim_white_space(joined_data) == "[DONE]") return base::Json(nullptr);
  auto parsed = base::parse_json_lenient(joined_data);
  if (!parsed) {
    return std::unexpected(
        model::ModelError::response_parsing(fmt::format("{}{}", kInvalidSseJson, parsed.error().message)));
  }
  return std::move(*parsed);
}

std::expected<base::Json*, model::ModelError> ModelEvent::json() {
  if (const auto* text = std::get_if<std::string>(&held_)) {
    auto parsed = parse_sse_json_event(*text);
    if (!parsed) return base::forward_error(std::move(parsed));
    held_ = std::move(*parsed);
  }
  return &std::get<base::Json>(held_);
}

std::expected<base::Json, model::ModelError> ModelEvent::take_json() && {
  if (const auto* text = std::get_if<std::string>(&held_)) return parse_sse_json_event(*text);
  return std::move(std::get<base::Json>(held_));
}

std::expected<void, async::TrySendError<ModelEventItem>> ModelEventSender::try_send(ModelEventItem item) const {
  Batch batch;
  batch.push_back(std::move(item));
  auto queued = inner_.try_send(std::move(batch));
  if (queued) return {};
  using Refused = async::TrySendError<ModelEventItem>;
  const auto kind = queued.error().kind == async::TrySendError<Batch>::Kind::full ? Refused::Kind::full
                                                                                  : Refused::Kind::closed;
  return std::unexpected(Refused{kind, std::move(queued.error().value.front())});
}

boost::asio::awaitable<std::expected<void, async::SendError<ModelEventItem>>> ModelEventSender::send(
    ModelEventItem item) const {
  Batch batch;
  batch.push_back(std::move(item));
  auto sent = co_await inner_.send(std::move(batch));
  if (sent) co_return std::expected<void, async::SendError<ModelEventItem>>();
  async::SendError<ModelEventItem> refused{std::move(sent.error().value.front())};
  co_return std::unexpected(std::move(refused));
}

boost::asio::awaitable<bool> ModelEventSender::send_batch(Batch& items) const {
  if (items.empty()) co_return true;
  Batch batch = std::exchange(items, Batch());
  // A producer's batches run alike (one per body chunk): the next one starts with this one's room,
  // not grown an element at a time.
  items.reserve(batch.size());
  auto sent = co_await inner_.send(std::move(batch));
  co_return sent.has_value();
}

ModelEventStream::ModelEventStream(Receiver receiver, core::CancellationToken cancellation,
                                   std::optional<core::CancellationToken> cancel_on_drop)
    : receiver_(std::move(receiver)),
      cancellation_(std::move(cancellation)),
      cancel_on_drop_(std::move(cancel_on_drop)) {}

ModelEventStream::ModelEventStream() : ModelEventStream(open_channel(1).second, {}) {}

ModelEventStream::ModelEventStream(ModelEventStream&& other) noexcept
    : pending_(std::move(other.pending_)),
      batch_(std::exchange(other.batch_, {})),
      next_(std::exchange(other.next_, 0)),
      receiver_(std::move(other.receiver_)),
      cancellation_(other.cancellation_),
      cancel_on_drop_(std::exchange(other.cancel_on_drop_, std::nullopt)),
      credentials_(std::move(other.credentials_)) {}

ModelEventStream& ModelEventStream::operator=(ModelEventStream&& other) noexcept {
  if (this != &other) {
    drop();
    pending_ = std::move(other.pending_);
    batch_ = std::exchange(other.batch_, {});
    next_ = std::exchange(other.next_, 0);
    receiver_ = std::move(other.receiver_);
    cancellation_ = other.cancellation_;
    cancel_on_drop_ = std::exchange(other.cancel_on_drop_, std::nullopt);
    credentials_ = std::move(other.credentials_);
  }
  return *this;
}

ModelEventStream::~ModelEventStream() { drop(); }

void ModelEventStream::drop() {
  if (cancel_on_drop_) cancel_on_drop_->cancel();
  cancel_on_drop_.reset();
}

std::pair<ModelEventStream::Sender, ModelEventStream::Receiver> ModelEventStream::open_channel(std::size_t capacity) {
  auto [sender, receiver] = async::channel<ModelEventSender::Batch>(capacity);
  return {ModelEventSender(std::move(sender)), std::move(receiver)};
}

std::pair<ModelEventStream::Sender, ModelEventStream> ModelEventStream::channel(
    core::CancellationToken cancellation, std::size_t capacity) {
  auto [sender, receiver] = open_channel(capacity);
  return {std::move(sender), ModelEventStream(std::move(receiver), std::move(cancellation))};
}

boost::asio::awaitable<std::optional<ModelEventItem>> ModelEventStream::recv() {
  const auto cleared = [this](ModelEventItem item) {
    if (!item && !credentials_.empty()) item = std::unexpected(redact(std::move(item.error())));
    return std::optional<ModelEventItem>(std::move(item));
  };
  for (;;) {
    // The token is looked at first on every wake-up, so cancellation wins over ready items.
    if (cancellation_.is_cancelled()) {
      co_return ModelEventItem(std::unexpected(model::ModelError::cancelled(std::string(kEventStreamCancelled))));
    }
    if (!pending_.empty()) {
      ModelEventItem item(std::move(pending_.front()));
      pending_.pop_front();
      co_return cleared(std::move(item));
    }
    if (next_ < batch_.size()) co_return cleared(std::move(batch_[next_++]));
    if (receiver_.is_ready()) {
      // Ready means a batch is queued or every sender is gone; this stream is the only
      // consumer, so an empty queue now means the end. A batch is served where it lies.
      auto batch = receiver_.try_recv();
      if (!batch) co_return std::nullopt;
      batch_ = std::move(*batch);
      next_ = 0;
      continue;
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
