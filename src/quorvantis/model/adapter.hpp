#pragma once
// The interface every model is reached through. The records of one request live in
// request_records.hpp.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/model/event_stream.hpp"
#include "quorvantis/model/model_error.hpp"
#include "quorvantis/model/profile.hpp"
#include "quorvantis/model/request_records.hpp"
#include "quorvantis/model/stream_events.hpp"
#include "quorvantis/usage/usage.hpp"

namespace quorvantis::model {

template <class T>
using ModelResult = std::expected<T, ModelError>;

template <class T>
using ModelTask = boost::asio::awaitable<ModelResult<T>>;

using ModelEvents = std::vector<ModelResponseStreamEvent>;

class ModelAdapter;

// A run-scoped session on a model, which may keep a connection alive across a run's requests.
class ModelRunSession {
 public:
  virtual ~ModelRunSession() = default;

  virtual ModelTask<ModelResponseEventStream> request_stream_incremental(ModelCall call) = 0;

  // Ends the session; the default keeps nothing to close.
  virtual boost::asio::awaitable<void> close();

  // The final response of a streamed request: the first final result the stream yields.
  virtual ModelTask<ModelResponse> request_stream_final(ModelCall call);
};

// Every model the agent talks to. Shared between runs and used from several tasks at once.
class ModelAdapter : public std::enable_shared_from_this<ModelAdapter> {
 public:
  virtual ~ModelAdapter() = default;

  virtual std::string model_name() const = 0;
  virtual std::optional<std::string> provider_name() const = 0;
  virtual ModelProfile profile() const = 0;
  virtual std::optional<ModelSettings> default_settings() const = 0;

  // Default: a session that forwards to this model.
  virtual std::unique_ptr<ModelRunSession> start_run_session() const;

  virtual ModelTask<ModelResponse> request(ModelCall call) const = 0;

  // Every event of a streamed request.
  virtual ModelTask<ModelEvents> request_stream(ModelCall call) const = 0;

  // Default: the first final result among the events of `request_stream`.
  virtual ModelTask<ModelResponse> request_stream_final(ModelCall call) const;

  virtual ModelTask<ModelResponseEventStream> request_stream_incremental(ModelCall call) const = 0;

  // Default: every counter zero.
  virtual ModelTask<usage::Usage> count_tokens(const MessageList& messages,
                                               const std::optional<ModelSettings>& settings,
                                               const ModelRequestParameters& params) const;
};

// The session of a model that keeps no session state: forwards to its model. Holds the model
// alive when it is shared-owned; otherwise it borrows it and must not outlive it.
class DefaultModelRunSession final : public ModelRunSession {
 public:
  explicit DefaultModelRunSession(const ModelAdapter& model);

  ModelTask<ModelResponseEventStream> request_stream_incremental(ModelCall call) override;
  ModelTask<ModelResponse> request_stream_final(ModelCall call) override;

  const ModelAdapter& model() const { return *model_; }

 private:
  std::shared_ptr<const ModelAdapter> model_;
};

// The response of the first final-result event, or the unsupported-response error.
ModelResult<ModelResponse> first_final_result(ModelEvents events);

}  // namespace quorvantis::model
