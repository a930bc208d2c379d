#include "quorvantis/runtime/model_call/provider_invocation.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace quorvantis::runtime {
namespace {

using model::ModelError;
using model::ModelResponse;
using model::ModelStreamItem;
using Step = ProviderInvocationStep;

// One scripted attempt: the stream fails to open, or yields these items then ends (or stays open
// forever when `hang` is set).
struct Attempt {
  std::optional<ModelError> open_error{};
  std::vector<ModelStreamItem> items{};
  bool hang = false;
};

class ScriptedSession final : public model::ModelRunSession {
 public:
  explicit ScriptedSession(std::deque<Attempt> attempts) : attempts_(std::move(attempts)) {}

  model::ModelTask<model::ModelResponseEventStream> request_stream_incremental(model::ModelCall call) override {
    ++calls;
    seen_messages = call.history().size();
    seen_history = call.history().data();
    Attempt attempt = std::move(attempts_.front());
    attempts_.pop_front();
    if (attempt.open_error) co_return std::unexpected(std::move(*attempt.open_error));
    auto [sender, receiver] = async::channel<ModelStreamItem>(std::max<std::size_t>(attempt.items.size(), 1));
    for (auto& item : attempt.items) EXPECT_TRUE(sender.try_send(std::move(item)).has_value());
    if (attempt.hang) held_ = std::move(sender);
    co_return model::ModelResponseEventStream(std::move(receiver), call.context.cancellation);
  }

  model::ModelTask<ModelResponse> request_stream_final(model::ModelCall) override {
    ++calls;
    Attempt attempt = std::move(attempts_.front());
    attempts_.pop_front();
    if (attempt.open_error) co_return std::unexpected(std::move(*attempt.open_error));
    co_return std::get<ModelResponse>(*attempt.items.back());
  }

  int calls = 0;
  std::size_t seen_messages = 0;
  const model::ModelMessage* seen_history = nullptr;

 private:
  std::deque<Attempt> attempts_;
  std::optional<model::ModelResponseEventStream::Sender> held_;
};

ModelError status(std::uint16_t code) { return ModelError::provider_status(code, false, base::Json::object()); }

ModelStreamItem final_item(std::string text) { return ModelResponse::text(std::move(text)); }
ModelStreamItem delta(std::string text) { return model::PartDelta::text(0, std::move(text)); }
ModelStreamItem diagnostic() { return model::StreamDiagnostic{"model_transport_selected", base::Json::object(), {}}; }

PreparedProviderRequest request() {
  PreparedProviderRequest prepared;
  model::ModelRequest message;
  message.parts.emplace_back(model::UserPromptPart{{model::TextContent{"hi"}}, std::nullopt, {}});
  prepared.messages.emplace_back(std::move(message));
  return prepared;
}

model::ModelRequestContext request_context() { return model::ModelRequestContext(core::RunId(), core::ConversationId()); }

// Drives `next` (and `finish_stream_attempt` on a stream end, with the attempt's final response) until
// a terminal step; returns a short trace of the steps.
std::vector<std::string> drive(ProviderInvocation& invocation, ScriptedSession& session) {
  std::vector<std::string> trace;
  std::optional<ModelResponse> last_final;
  for (;;) {
    Step step = async::block_on(invocation.next(session));
    if (step.is<Step::StreamEnded>()) step = invocation.finish_stream_attempt(std::exchange(last_final, std::nullopt));
    if (const auto* item = step.get_if<Step::StreamItem>()) {
      if (const auto* response = std::get_if<ModelResponse>(&item->event)) last_final = *response;
      trace.push_back("item");
    } else if (const auto* resume = step.get_if<Step::Resume>()) {
      last_final.reset();
      trace.push_back("resume " + std::to_string(resume->attempt) + "/" + std::to_string(resume->maximum) +
                      (resume->reason ? " " + *resume->reason : ""));
    } else if (const auto* response = step.get_if<Step::Response>()) {
      trace.push_back("response " + response->response.text_output());
      return trace;
    } else if (const auto* error = step.get_if<Step::Error>()) {
      trace.push_back("error " + error->error.public_message());
      return trace;
    } else {
      trace.push_back("missing");
      return trace;
    }
  }
}

TEST(ProviderInvocation, ResumeSequences) {
  using Trace = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;
    Trace expected;
  };
  const auto ok = [] { return Attempt{std::nullopt, {final_item("done")}}; };
  const std::vector<Case> cases = {
      {"503 twice then success",
       {{status(503)}, {status(503)}, ok()},
       {"resume 1/2 provider status 503", "resume 2/2 provider status 503", "item", "response done"}},
      {"a third 503 fails", {{status(503)}, {status(503)}, {status(503)}},
       {"resume 1/2 provider status 503", "resume 2/2 provider status 503", "error provider status 503"}},
      {"ends without final twice, then transport error shares the budget",
       {{std::nullopt, {}}, {std::nullopt, {}}, {ModelError::transport("reset")}},
       {"resume 1/2", "resume 2/2", "error model transport failed"}},
      {"three empty streams", {{std::nullopt, {}}, {std::nullopt, {}}, {std::nullopt, {}}},
       {"resume 1/2", "resume 2/2", "missing"}},
      {"400 fails at once", {{status(400)}}, {"error provider status 400"}},
      // Once the consumer holds part of an answer, another attempt would repeat it after that part.
      {"a mid-stream 502 after an event fails the call",
       {{std::nullopt, {delta("The sea"), std::unexpected(status(502))}}, ok()},
       {"item", "error provider status 502"}},
      {"a 502 after the final result fails the call",
       {{std::nullopt, {final_item("partial"), std::unexpected(status(502))}}, ok()},
       {"item", "error provider status 502"}},
      {"a stream that ends after a delta is not restarted", {{std::nullopt, {delta("The sea")}}, ok()},
       {"item", "missing"}},
      {"a diagnostic is no model event: the attempt restarts",
       {{std::nullopt, {diagnostic(), std::unexpected(ModelError::transport("reset"))}}, ok()},
       {"item", "resume 1/2 model transport failed", "item", "response done"}},
      {"a restarted attempt that delivers, then breaks, fails",
       {{status(503)}, {std::nullopt, {delta("The"), std::unexpected(ModelError::transport("reset"))}}, ok()},
       {"resume 1/2 provider status 503", "item", "error model transport failed"}},
  };
  for (const auto& c : cases) {
    ScriptedSession session({c.attempts.begin(), c.attempts.end()});
    ProviderInvocation invocation(request(), request_context());
    EXPECT_EQ(drive(invocation, session), c.expected) << c.name;
    EXPECT_EQ(session.seen_messages, 1u) << c.name;
    // Every attempt sends the request's own history, not a copy.
    EXPECT_EQ(session.seen_history, invocation.messages().data()) << c.name;
  }
}

TEST(ProviderInvocation, FinalOnlyCallsOnceAndNeverResumes) {
  ScriptedSession ok({Attempt{std::nullopt, {final_item("whole")}}});
  ProviderInvocation invocation(request(), request_context(), kMaxProviderStreamResumes, /*final_only=*/true);
  EXPECT_EQ(drive(invocation, ok), (std::vector<std::string>{"response whole"}));
  EXPECT_EQ(ok.calls, 1);

  ScriptedSession failing({Attempt{status(503)}});
  ProviderInvocation again(request(), request_context(), kMaxProviderStreamResumes, true);
  EXPECT_EQ(drive(again, failing), (std::vector<std::string>{"error provider status 503"}));
  EXPECT_EQ(failing.calls, 1);
}

TEST(ProviderInvocation, CancellationIsNeverResumed) {
  // Already cancelled, and cancelled while the stream waits.
  for (const bool before : {true, false}) {
    ScriptedSession session({Attempt{std::nullopt, {}, /*hang=*/true}});
    auto context = request_context();
    core::CancellationToken token = context.cancellation;
    ProviderInvocation invocation(request(), std::move(context));
    if (before) token.cancel();
    const Step step = async::block_on([&]() -> boost::asio::awaitable<Step> {
      if (!before) {
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(
            executor, [token]() -> boost::asio::awaitable<void> { token.cancel(); co_return; }, boost::asio::detached);
      }
      co_return co_await invocation.next(session);
    }());
    const auto* error = step.get_if<Step::Error>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error.kind(), ModelError::Kind::cancelled);
    EXPECT_EQ(error->error.reason(), model::kStreamCancelledReason);
    EXPECT_EQ(invocation.resume_count(), 0u);
  }
}

}  // namespace
}  // namespace quorvantis::runtime
