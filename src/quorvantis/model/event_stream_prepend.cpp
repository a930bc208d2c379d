#include "quorvantis/model/event_stream_prepend.hpp"

#include <iterator>

namespace quorvantis::transport {

ModelEventStream::ModelEventStream(std::unique_ptr<ModelEventSource> source, core::CancellationToken token)
    : source_(std::move(source)), token_(std::move(token)) {}

boost::asio::awaitable<std::optional<ModelEventItem>> ModelEventStream::next() {
  if (auto item = take_pushed_back()) co_return item;
  co_return co_await next_from_transport();
}

std::optional<ModelEventItem> ModelEventStream::take_pushed_back() {
  if (pushed_back_.empty()) return std::nullopt;
  std::optional<ModelEventItem> item(std::move(pushed_back_.front()));
  pushed_back_.pop_front();
  return item;
}

boost::asio::awaitable<std::optional<ModelEventItem>> ModelEventStream::next_from_transport() {
  if (!source_) co_return std::nullopt;
  co_return co_await source_->next();
}

ModelEventStream ModelEventStream::prepend_events(std::vector<ModelEventItem> items) && {
  pushed_back_.insert(pushed_back_.begin(), std::make_move_iterator(items.begin()),
                      std::make_move_iterator(items.end()));
  return std::move(*this);
}

}  // namespace quorvantis::transport
