#include "quorvantis/runtime/model_call/provider_invocation.hpp"

#include <utility>

#include "quorvantis/model/retry.hpp"

namespace quorvantis::runtime {

using Step = ProviderInvocationStep;

namespace provider_invocation {

bool should_resume_provider_stream(const model::ModelError& error) {
  static const model::RetryPolicy kDefaultPolicy{};
  return model::should_retry_error(error, kDefaultPolicy);
}

}  // namespace provider_invocation

ProviderInvocation::ProviderInvocation(PreparedProviderRequest request, model::ModelRequestContext context,
                                       std::uint32_t max_resumes, bool final_only)
    : messages_(std::move(request.messages)),
      settings_(std::move(request.settings)),
      params_(std::make_shared<const model::ModelRequestParameters>(std::move(request.params))),
      context_(std::move(context)),
      max_resumes_(max_resumes),
      final_only_(final_only) {}

std::optional<Step::Resume> ProviderInvocation::stream_resume(std::optional<std::string> reason) {
  if (resume_count_ >= max_resumes_) return std::nullopt;
  ++resume_count_;
  return Step::Resume{std::move(reason), resume_count_, max_resumes_};
}

Step ProviderInvocation::finish_stream_attempt(std::optional<model::ModelResponse> final_response) {
  if (final_response) return Step{Step::Response{std::move(*final_response)}};
  if (!std::exchange(delivered_, false)) {
    if (auto resume = stream_resume(std::nullopt)) return Step{std::move(*resume)};
  }
  return Step{Step::MissingFinalResult{}};
}

Step ProviderInvocation::resume_or_fail(model::ModelError error) {
  stream_.reset();
  if (!std::exchange(delivered_, false) && provider_invocation::should_resume_provider_stream(error)) {
    if (auto resume = stream_resume(error.public_message())) return Step{std::move(*resume)};
  }
  return Step{Step::Error{std::move(error)}};
}

model::ModelCall ProviderInvocation::attempt_call() const {
  return model::ModelCall(messages_, settings_, params_, context_);
}

boost::asio::awaitable<Step> ProviderInvocation::next(model::ModelRunSession& session) {
  // Every attempt sends its own call sharing the request's history, which stays whole for the next
  // one. Named locals: GCC 12 destroys some temporaries built inside a co_await expression twice.
  if (final_only_) {
    auto call = attempt_call();
    auto response = co_await session.request_stream_final(std::move(call));
    if (!response) co_return Step{Step::Error{std::move(response.error())}};
    co_return Step{Step::Response{std::move(*response)}};
  }
  if (!stream_) {
    auto call = attempt_call();
    auto opened = co_await session.request_stream_incremental(std::move(call));
    if (!opened) co_return resume_or_fail(std::move(opened.error()));
    stream_.emplace(std::move(*opened));
    delivered_ = false;
  }
  // The stream watches the request's token itself: a cancellation comes back as the cancelled
  // error, which is never resumed.
  auto item = co_await stream_->recv();
  if (!item) {
    stream_.reset();
    co_return Step{Step::StreamEnded{}};
  }
  if (!*item) co_return resume_or_fail(std::move(item->error()));
  delivered_ = delivered_ || !std::holds_alternative<model::StreamDiagnostic>(**item);
  co_return Step{Step::StreamItem{std::move(**item)}};
}

}  // namespace quorvantis::runtime
