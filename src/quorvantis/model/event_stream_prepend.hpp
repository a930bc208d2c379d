#pragma once
// The stream of raw provider events of one model response, read from server-sent events or a
// websocket. Items that a reader took but wants the consumer to see are pushed back in front of it
// and served, in order, before anything new is read from the transport.

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/core/cancellation_token.hpp"
#include "quorvantis/model/model_error.hpp"

namespace quorvantis::transport {

// One raw event, or the error that the transport reports in its place.
using ModelEventItem = std::expected<base::Json, model::ModelError>;

// What the transport readers implement.
class ModelEventSource {
 public:
  virtual ~ModelEventSource() = default;
  // The next item; none once the transport has ended.
  virtual boost::asio::awaitable<std::optional<ModelEventItem>> next() = 0;
};

class ModelEventStream {
 public:
  // An empty stream with a fresh token.
  ModelEventStream() = default;
  // A null source is a stream of nothing but pushed-back items.
  ModelEventStream(std::unique_ptr<ModelEventSource> source, core::CancellationToken token);
  ModelEventStream(ModelEventStream&&) noexcept = default;
  ModelEventStream& operator=(ModelEventStream&&) noexcept = default;

  // Shared with the readers, which consult it.
  const core::CancellationToken& cancellation_token() const { return token_; }

  // Pushed-back items first, then the transport; none when both are exhausted.
  boost::asio::awaitable<std::optional<ModelEventItem>> next();
  // The oldest pushed-back item, without touching the transport.
  std::optional<ModelEventItem> take_pushed_back();
  // The next item from the transport itself, passing over pushed-back items.
  boost::asio::awaitable<std::optional<ModelEventItem>> next_from_transport();

  // The same stream with `items`, in their order, in front of any items already pushed back.
  ModelEventStream prepend_events(std::vector<ModelEventItem> items) &&;

 private:
  std::deque<ModelEventItem> pushed_back_;
  std::unique_ptr<ModelEventSource> source_;
  core::CancellationToken token_;
};

inline ModelEventStream prepend_events(ModelEventStream stream, std::vector<ModelEventItem> items) {
  return std::move(stream).prepend_events(std::move(items));
}

}  // namespace quorvantis::transport
