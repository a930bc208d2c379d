#include "quorvantis/model/test_models.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "quorvantis/async/task.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/fields.hpp"

namespace quorvantis::model {

namespace detail {

// Every request a model received. A request sends the history of the one before it again, a few
// messages longer, but not always as the same list: a hook that edits the newest request (a
// runtime context block) sends a fresh copy of the whole history each time. So the captures keep
// one list of the messages the requests had in common, extended in place, and of each request the
// length of its share of that list and its own messages after it: a long session's captures grow
// with its turns, not with their square. A request's newest message is always its own, so that
// the next one, which sends it again as the history left it, finds the common list a prefix of
// its own. Each list has its own mutex, held for one capture or one copy.
class RequestCaptures {
 public:
  void capture(const ModelCall& call) {
    {
      std::lock_guard lock(messages_mutex_);
      messages_.push_back(share(call.messages));
    }
    std::lock_guard lock(params_mutex_);
    params_.push_back(call.params);
  }

  std::vector<std::vector<ModelMessage>> messages() const {
    std::lock_guard lock(messages_mutex_);
    std::vector<std::vector<ModelMessage>> out;
    out.reserve(messages_.size());
    for (const auto& request : messages_) {
      auto& list = out.emplace_back();
      list.reserve(request.shared + request.own.size());
      list.insert(list.end(), request.common.begin(), request.common.begin() + static_cast<std::ptrdiff_t>(request.shared));
      list.insert(list.end(), request.own.begin(), request.own.end());
    }
    return out;
  }

  std::vector<ModelRequestParameters> params() const {
    std::lock_guard lock(params_mutex_);
    std::vector<ModelRequestParameters> out;
    out.reserve(params_.size());
    for (const auto& params : params_) out.push_back(*params);
    return out;
  }

 private:
  // One request's messages: the first `shared` of `common`, then `own`.
  struct Captured {
    MessageHistory common;
    std::size_t shared = 0;
    std::vector<ModelMessage> own;
  };

  // The messages lock must be held.
  Captured share(const MessageHistory& messages) {
    const std::size_t kept = messages.empty() ? 0 : messages.size() - 1;
    std::size_t same = std::min(messages.size(), common_.size());
    // One store holds the same elements below both lengths; a copy is compared message by message.
    if (messages.data() != common_.data()) {
      std::size_t i = 0;
      while (i < same && base::exact_equal(messages[i], common_[i])) ++i;
      same = i;
    }
    if (same < kept) {
      if (same < common_.size()) {
        // The requests part ways (another run, or an earlier message edited): start the list over.
        std::vector<ModelMessage> fresh;
        fresh.reserve(2 * kept);
        fresh.insert(fresh.end(), messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(kept));
        common_ = MessageHistory(std::move(fresh));
      } else {
        for (std::size_t i = same; i < kept; ++i) common_.push_back(messages[i]);
      }
      same = kept;
    }
    const std::size_t shared = std::min(same, kept);
    return Captured{common_, shared, std::vector<ModelMessage>(messages.begin() + static_cast<std::ptrdiff_t>(shared), messages.end())};
  }

  mutable std::mutex messages_mutex_;
  MessageHistory common_;
  std::vector<Captured> messages_;
  mutable std::mutex params_mutex_;
  std::vector<std::shared_ptr<const ModelRequestParameters>> params_;
};

class ResponseScript {
 public:
  explicit ResponseScript(std::vector<ModelResponse> responses)
      : responses_(std::make_move_iterator(responses.begin()), std::make_move_iterator(responses.end())) {}

  ModelResult<ModelResponse> take() {
    std::lock_guard lock(mutex_);
    if (responses_.empty()) return std::unexpected(ModelError::transport(std::string(kScriptExhausted)));
    ModelResponse response = std::move(responses_.front());
    responses_.pop_front();
    return response;
  }

 private:
  std::mutex mutex_;
  std::deque<ModelResponse> responses_;
};

}  // namespace detail

namespace {

// Sends the events in order; stops quietly once the receiving end is gone. Ending drops the
// sender, which closes the channel.
//
// Arguments of awaited calls are named locals throughout this file: GCC 12 destroys an aggregate
// temporary built inside a co_await expression twice.
boost::asio::awaitable<void> send_events(ModelResponseEventStream::Sender sender, ModelEvents events) {
  for (auto& event : events) {
    ModelStreamItem item(std::move(event));
    auto sent = co_await sender.send(std::move(item));
    if (!sent) co_return;
  }
}

// A live stream over `events`, fed by a detached task. Its token is fresh and held by nothing
// else, so cancelling the request's context does not stop it.
boost::asio::awaitable<ModelResponseEventStream> stream_of(ModelEvents events) {
  auto [sender, receiver] = async::channel<ModelStreamItem>(std::max<std::size_t>(events.size(), 1));
  auto executor = co_await boost::asio::this_coro::executor;
  async::spawn(executor, send_events(std::move(sender), std::move(events)));
  co_return ModelResponseEventStream(std::move(receiver), core::CancellationToken{});
}

// Every event of a stream, or its first error.
boost::asio::awaitable<ModelResult<ModelEvents>> drain(ModelResult<ModelResponseEventStream> stream) {
  if (!stream) co_return base::forward_error(std::move(stream));
  ModelEvents events;
  while (auto item = co_await stream->recv()) {
    if (!item->has_value()) co_return std::unexpected(std::move(item->error()));
    events.push_back(std::move(**item));
  }
  co_return events;
}

ModelEvents single_final_result(ModelResponse response) {
  ModelEvents events;
  events.emplace_back(std::move(response));
  return events;
}

ModelTask<ModelResponse> call_blocking(std::shared_ptr<const FunctionModel::BlockingFunction> function,
                                       std::vector<ModelMessage> messages, std::optional<ModelSettings> settings,
                                       FunctionModelInfo info) {
  co_return (*function)(std::move(messages), std::move(settings), std::move(info));
}

}  // namespace

std::string FunctionModelInfo::to_json_text() const {
  std::string text = "{\"params\":";
  text += base::to_json_text(params);
  text += ",\"context\":";
  text += context.to_json_text();
  text += '}';
  return text;
}

// ---- TestModel ----

TestModel::TestModel(std::shared_ptr<detail::ResponseScript> script, std::shared_ptr<detail::RequestCaptures> captures)
    : script_(std::move(script)), captures_(std::move(captures)) {}

TestModel TestModel::with_responses(std::vector<ModelResponse> responses) {
  return TestModel(std::make_shared<detail::ResponseScript>(std::move(responses)),
                   std::make_shared<detail::RequestCaptures>());
}

TestModel TestModel::with_text(std::string text) {
  std::vector<ModelResponse> responses;
  responses.push_back(ModelResponse::text(std::move(text)));
  return with_responses(std::move(responses));
}

std::vector<std::vector<ModelMessage>> TestModel::captured_messages() const { return captures_->messages(); }
std::vector<ModelRequestParameters> TestModel::captured_params() const { return captures_->params(); }

ModelProfile TestModel::profile() const { return ModelProfile::for_protocol(ProtocolFamily::open_ai_chat_completions); }

ModelTask<ModelResponse> TestModel::request(ModelCall call) const {
  captures_->capture(call);
  co_return script_->take();
}

ModelTask<ModelResponseEventStream> TestModel::request_stream_incremental(ModelCall call) const {
  captures_->capture(call);
  auto response = script_->take();
  if (!response) co_return base::forward_error(std::move(response));
  ModelEvents events = single_final_result(std::move(*response));
  co_return co_await stream_of(std::move(events));
}

ModelTask<ModelEvents> TestModel::request_stream(ModelCall call) const {
  auto stream = co_await request_stream_incremental(std::move(call));
  co_return co_await drain(std::move(stream));
}

// ---- FunctionModel ----

FunctionModel::FunctionModel(std::shared_ptr<const SharingFunction> function)
    : function_(std::move(function)), captures_(std::make_shared<detail::RequestCaptures>()) {}

FunctionModel::FunctionModel(Function function)
    : FunctionModel(std::make_shared<const SharingFunction>(
          [function = std::move(function)](MessageHistory messages, std::optional<ModelSettings> settings,
                                           FunctionModelInfo info) {
            return function(MessageList(messages.begin(), messages.end()), std::move(settings), std::move(info));
          })) {}

FunctionModel FunctionModel::sharing_history(SharingFunction function) {
  return FunctionModel(std::make_shared<const SharingFunction>(std::move(function)));
}

FunctionModel FunctionModel::from_blocking(BlockingFunction function) {
  auto shared = std::make_shared<const BlockingFunction>(std::move(function));
  return FunctionModel([shared](std::vector<ModelMessage> messages, std::optional<ModelSettings> settings,
                                FunctionModelInfo info) {
    return call_blocking(shared, std::move(messages), std::move(settings), std::move(info));
  });
}

std::vector<std::vector<ModelMessage>> FunctionModel::captured_messages() const { return captures_->messages(); }
std::vector<ModelRequestParameters> FunctionModel::captured_params() const { return captures_->params(); }

ModelProfile FunctionModel::profile() const {
  return ModelProfile::for_protocol(ProtocolFamily::open_ai_chat_completions);
}

ModelTask<ModelResponse> FunctionModel::request(ModelCall call) const {
  captures_->capture(call);
  auto function = function_;  // lives as long as the call
  FunctionModelInfo info{*call.params, std::move(call.context)};
  co_return co_await (*function)(std::move(call.messages), std::move(call.settings), std::move(info));
}

ModelTask<ModelEvents> FunctionModel::stream_function(MessageHistory messages,
                                                      std::optional<ModelSettings> settings,
                                                      FunctionModelInfo info) const {
  auto function = function_;
  auto response = co_await (*function)(std::move(messages), std::move(settings), std::move(info));
  if (!response) co_return base::forward_error(std::move(response));
  co_return single_final_result(std::move(*response));
}

ModelTask<ModelResponseEventStream> FunctionModel::request_stream_incremental(ModelCall call) const {
  captures_->capture(call);
  FunctionModelInfo info{*call.params, std::move(call.context)};
  auto events = co_await stream_function(std::move(call.messages), std::move(call.settings), std::move(info));
  if (!events) co_return base::forward_error(std::move(events));
  co_return co_await stream_of(std::move(*events));
}

ModelTask<ModelEvents> FunctionModel::request_stream(ModelCall call) const {
  auto stream = co_await request_stream_incremental(std::move(call));
  co_return co_await drain(std::move(stream));
}

}  // namespace quorvantis::model
