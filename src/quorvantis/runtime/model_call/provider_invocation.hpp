#pragma once
// One model call of one step. Each `next` yields one step: a stream event, a decision to restart a
// broken stream, the end of a stream attempt, the final response, or the failure. A stream that
// fails with a retryable error, or ends without a final response, is restarted with the same
// request; both kinds of restart share one budget. An attempt that has handed on a model event is
// never restarted: the consumer holds its start, and a second answer would follow the first.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/model/adapter.hpp"
#include "quorvantis/runtime/model_call/prepared_provider_request.hpp"

namespace quorvantis::runtime {

inline constexpr std::uint32_t kMaxProviderStreamResumes = 2;

struct ProviderInvocationStep {
  struct StreamItem {
    model::ModelResponseStreamEvent event;
  };
  struct Resume {
    std::optional<std::string> reason;
    std::uint32_t attempt = 0;
    std::uint32_t maximum = 0;
    bool operator==(const Resume&) const = default;
  };
  struct StreamEnded {};
  struct Response {
    model::ModelResponse response;
  };
  struct Error {
    model::ModelError error;
  };
  struct MissingFinalResult {};

  using Value = std::variant<StreamItem, Resume, StreamEnded, Response, Error, MissingFinalResult>;
  Value value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
};

class ProviderInvocation {
 public:
  ProviderInvocation(PreparedProviderRequest request, model::ModelRequestContext context,
                     std::uint32_t max_resumes = kMaxProviderStreamResumes, bool final_only = false);

  // Asks the session for the next step. In final-only mode one whole-response request, never resumed.
  boost::asio::awaitable<ProviderInvocationStep> next(model::ModelRunSession& session);
  // A resume while the budget lasts, counting it; none when exhausted.
  std::optional<ProviderInvocationStep::Resume> stream_resume(std::optional<std::string> reason);
  // After a stream ended: the response it delivered, else a resume without reason while the
  // attempt delivered nothing, else the missing final result.
  ProviderInvocationStep finish_stream_attempt(std::optional<model::ModelResponse> final_response);

  // The history every attempt sends.
  const model::MessageHistory& messages() const { return messages_; }
  const model::ModelRequestContext& context() const { return context_; }
  std::uint32_t resume_count() const { return resume_count_; }
  std::uint32_t max_resumes() const { return max_resumes_; }
  bool final_only() const { return final_only_; }

 private:
  ProviderInvocationStep resume_or_fail(model::ModelError error);
  model::ModelCall attempt_call() const;

  // The request as every attempt sends it: its parameters are shared by all attempts' calls.
  model::MessageHistory messages_;
  std::optional<model::ModelSettings> settings_;
  std::shared_ptr<const model::ModelRequestParameters> params_;
  model::ModelRequestContext context_;
  std::optional<model::ModelResponseEventStream> stream_;
  // The open attempt has handed on an event of the model (diagnostics do not count).
  bool delivered_ = false;
  std::uint32_t resume_count_ = 0;
  std::uint32_t max_resumes_;
  bool final_only_;
};

namespace provider_invocation {

// A failure worth another stream attempt: what the default retry policy retries.
bool should_resume_provider_stream(const model::ModelError& error);

}  // namespace provider_invocation

}  // namespace quorvantis::runtime
