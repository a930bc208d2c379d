#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Fakes shared by the runtime component's tests: a recording trace recorder, scripted capabilities
// and a scripted executor, and the small responses, tools and schemas the run tests build on.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/async/channel.hpp"
#include "quorvantis/async/sleep.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/context/executor.hpp"
#include "quorvantis/model/adapter.hpp"
#include "quorvantis/model/profile.hpp"
#include "quorvantis/runtime/capabilities/capability.hpp"
#include "quorvantis/runtime/conventions/stream_push.hpp"
#include "quorvantis/runtime/tracing/trace.hpp"
#include "quorvantis/runtime/vocabulary/output.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"
#include "quorvantis/tools/toolset.hpp"

namespace quorvantis::runtime::test_support {

// Records every call, thread-safely. Spans get ids "s1", "s2", ... and trace id "t1" unless the
// parent has one; `with_ids = false` makes it hand out contexts without trace or span ids.
class RecordingTraceRecorder final : public TraceRecorder {
 public:
  struct Span {
    std::string id;
    SpanSpec spec;
    core::TraceContext parent;
    core::TraceContext context;
    std::vector<SpanEvent> events;
    std::optional<SpanStatus> status;
    int close_calls = 0;
  };

  explicit RecordingTraceRecorder(bool with_ids = true) : with_ids_(with_ids) {}

  SpanHandle start_span(SpanSpec spec, const core::TraceContext& parent) const override {
    std::lock_guard lock(mutex_);
    Span span;
    span.id = "s" + std::to_string(spans_.size() + 1);
    span.spec = std::move(spec);
    span.parent = parent;
    span.context = parent;
    if (with_ids_) {
      span.context.trace_id = parent.trace_id.value_or("t1");
      span.context.parent_span_id = parent.span_id;
      span.context.span_id = span.id;
    }
    spans_.push_back(span);
    return SpanHandle{span.id, span.context};
  }
  void record_event(const SpanHandle& handle, SpanEvent event) const override {
    std::lock_guard lock(mutex_);
    if (auto* span = find(handle.id)) span->events.push_back(std::move(event));
  }
  void close_span(const SpanHandle& handle, SpanStatus status) const override {
    std::lock_guard lock(mutex_);
    if (auto* span = find(handle.id)) {
      ++span->close_calls;
      span->status = std::move(status);
    }
  }

  std::vector<Span> spans() const {
    std::lock_guard lock(mutex_);
    return spans_;
  }
  // The spans of that name, in start order.
  std::vector<Span> spans_named(std::string_view name) const {
    std::vector<Span> out;
    for (auto& span : spans()) {
      if (span.spec.name == name) out.push_back(std::move(span));
    }
    return out;
  }

 private:
  Span* find(const std::string& id) const {
    for (auto& span : spans_) {
      if (span.id == id) return &span;
    }
    return nullptr;
  }

  bool with_ids_;
  mutable std::mutex mutex_;
  mutable std::vector<Span> spans_;
};

// Keeps a log of the hooks it saw ("<id>:<hook>") in a shared list and fails the hooks named in
// `failures`.
class ScriptedCapability : public AgentCapability {
 public:
  using Log = std::shared_ptr<std::vector<std::string>>;

  ScriptedCapability(std::string id, Log log) : id_(std::move(id)), log_(std::move(log)) {}

  ScriptedCapability& after(std::string other) {
    ordering_.after.push_back(std::move(other));
    return *this;
  }
  ScriptedCapability& before(std::string other) {
    ordering_.before.push_back(std::move(other));
    return *this;
  }
  ScriptedCapability& fail(std::string hook, CapabilityError error) {
    failures_.emplace_back(std::move(hook), std::move(error));
    return *this;
  }

  CapabilitySpec spec() const override { return CapabilitySpec(id_).with_ordering(ordering_); }

  CapabilityTask<void> on_run_start_with_context(AgentRunState&, AgentContext&) const override {
    co_return note("run_start");
  }
  CapabilityTask<AgentInput> prepare_run_input_with_context(AgentRunState&, AgentContext&,
                                                            AgentInput input) const override {
    auto noted = note("run_input");
    if (!noted) co_return base::forward_error(std::move(noted));
    input.parts.emplace_back(model::TextContent{id_});
    co_return input;
  }
  CapabilityTask<void> on_stream_event_with_context(AgentRunState&, AgentContext&,
                                                    const stream::AgentStreamRecord&) const override {
    co_return note("stream_event");
  }
  CapabilityTask<void> after_tool_result_with_context(AgentRunState&, AgentContext&, const model::ToolCallPart&,
                                                      model::ToolReturnPart& result) const override {
    result.metadata[id_] = true;
    co_return note("after_tool_result");
  }
  CapabilityTask<void> on_retry_with_context(AgentRunState&, AgentContext&, RetryKind, std::uint64_t attempt,
                                             const std::string& text) const override {
    co_return note("retry " + std::to_string(attempt) + " " + text);
  }
  CapabilityTask<void> on_checkpoint_with_context(AgentRunState&, AgentContext&,
                                                  context::AgentCheckpoint& checkpoint) const override {
    checkpoint.metadata[id_] = true;
    co_return note("checkpoint");
  }
  CapabilityTask<void> on_run_complete_with_context(AgentRunState&, AgentContext&) const override {
    co_return note("run_complete");
  }

 private:
  CapabilityResult<void> note(std::string hook) const {
    log_->push_back(id_ + ":" + hook);
    for (const auto& [name, error] : failures_) {
      if (hook.starts_with(name)) return std::unexpected(error);
    }
    return {};
  }

  std::string id_;
  Log log_;
  CapabilityOrdering ordering_;
  std::vector<std::pair<std::string, CapabilityError>> failures_;
};

inline ScriptedCapability::Log new_log() { return std::make_shared<std::vector<std::string>>(); }

// A toolset that logs its steps and can fail its preparation or stall its exit.
class LoggedToolset final : public tools::Toolset {
 public:
  LoggedToolset(std::string name, std::shared_ptr<std::vector<std::string>> log) : name_(std::move(name)), log_(log) {
    policy_.exit_after_run = true;
  }

  std::string name() const override { return name_; }
  std::vector<tools::ToolPtr> get_tools() const override { return tools_; }
  std::vector<tools::ToolInstruction> get_instructions() const override { return {}; }
  tools::ToolsetLifecyclePolicy lifecycle_policy() const override { return policy_; }
  asio::awaitable<tools::PreparationOutcome> prepare_with_context(const context::AgentContext& context) const override {
    log_->push_back("prepare " + name_);
    if (fail_prepare_) co_return std::unexpected(tools::ToolsetLifecycleError::failed(name_, "broken"));
    co_return co_await Toolset::prepare_with_context(context);
  }
  asio::awaitable<tools::LifecycleOutcome> exit_with_context(const context::AgentContext& context) const override {
    log_->push_back("exit " + name_);
    if (stall_exit_) co_await async::sleep_for(std::chrono::seconds(10));
    co_return co_await Toolset::exit_with_context(context);
  }

  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
  std::vector<tools::ToolPtr> tools_;
  tools::ToolsetLifecyclePolicy policy_;
  bool fail_prepare_ = false;
  bool stall_exit_ = false;
};

// Answers every checkpoint with the scripted outcome and keeps what it was given.
class ScriptedExecutor final : public context::AgentExecutor {
 public:
  explicit ScriptedExecutor(context::CheckpointResult answer = context::CheckpointOutcome::proceed())
      : answer_(std::move(answer)) {}

  bool requires_durable_hitl_preparation() const override { return false; }
  boost::asio::awaitable<context::CheckpointResult> checkpoint(context::AgentCheckpoint checkpoint) override {
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(checkpoint));
    co_return answer_;
  }

  std::vector<context::AgentCheckpoint> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  context::CheckpointResult answer_;
  mutable std::mutex mutex_;
  std::vector<context::AgentCheckpoint> received_;
};

// A model whose whole-request operations are not scripted: they answer "not scripted".
class UnscriptedRequestModel : public model::ModelAdapter {
 public:
  model::ModelTask<model::ModelResponse> request(model::ModelCall) const override {
    co_return std::unexpected(model::ModelError::unsupported_response("not scripted"));
  }
  model::ModelTask<model::ModelEvents> request_stream(model::ModelCall) const override {
    co_return std::unexpected(model::ModelError::unsupported_response("not scripted"));
  }
  model::ModelTask<model::ModelResponseEventStream> request_stream_incremental(model::ModelCall) const override {
    co_return std::unexpected(model::ModelError::unsupported_response("not scripted"));
  }
};

// A model that only describes itself (name, provider, protocol, session affinity, defaults); it is
// never asked for a response by the tests that use it.
class ProfiledModel final : public UnscriptedRequestModel {
 public:
  ProfiledModel(std::optional<std::string> provider, model::ProtocolFamily family, bool session_affinity = false,
                std::optional<model::ModelSettings> defaults = std::nullopt)
      : provider_(std::move(provider)), defaults_(std::move(defaults)) {
    profile_ = model::ModelProfile::for_protocol(family);
    profile_.supports_session_affinity = session_affinity;
  }

  std::string model_name() const override { return "m"; }
  std::optional<std::string> provider_name() const override { return provider_; }
  model::ModelProfile profile() const override { return profile_; }
  std::optional<model::ModelSettings> default_settings() const override { return defaults_; }

 private:
  std::optional<std::string> provider_;
  model::ModelProfile profile_;
  std::optional<model::ModelSettings> defaults_;
};

// One scripted model call: the stream fails to open, or yields these items and then ends. A
// whole-response call answers the open error, else the first final result among the items (an
// item that is an error answers that error).
struct ScriptedAttempt {
  std::optional<model::ModelError> open_error{};
  std::vector<model::ModelStreamItem> items{};

  static ScriptedAttempt text(std::string text, usage::Usage usage = {}) {
    auto response = model::ModelResponse::text(std::move(text));
    response.usage = usage;
    return ScriptedAttempt{std::nullopt, {model::ModelStreamItem(std::move(response))}};
  }
  static ScriptedAttempt respond(model::ModelResponse response) {
    return ScriptedAttempt{std::nullopt, {model::ModelStreamItem(std::move(response))}};
  }
};

// A model whose run sessions play one shared script, an attempt per request, and record what they
// were sent and how often they were closed. Only the session operations are scripted.
class ScriptedStreamModel final : public UnscriptedRequestModel {
 public:
  struct Script {
    std::mutex mutex;
    std::deque<ScriptedAttempt> attempts;
    // Each request's history as sent, shared with the run rather than copied.
    std::vector<model::MessageHistory> requests;
    // Off for timing: a kept history makes the run copy it at its next change, as no provider would.
    bool record_requests = true;
    int closes = 0;

    std::optional<ScriptedAttempt> next(const model::ModelCall& call) {
      std::lock_guard lock(mutex);
      if (record_requests) requests.push_back(call.messages);
      if (attempts.empty()) return std::nullopt;
      auto attempt = std::move(attempts.front());
      attempts.pop_front();
      return attempt;
    }
  };

  explicit ScriptedStreamModel(std::vector<ScriptedAttempt> attempts, bool record_requests = true)
      : script_(std::make_shared<Script>()) {
    for (auto& attempt : attempts) script_->attempts.push_back(std::move(attempt));
    script_->record_requests = record_requests;
  }

  std::string model_name() const override { return "scripted"; }
  std::optional<std::string> provider_name() const override { return "test"; }
  model::ModelProfile profile() const override { return model::ModelProfile{}; }
  std::optional<model::ModelSettings> default_settings() const override { return std::nullopt; }

  std::unique_ptr<model::ModelRunSession> start_run_session() const override {
    return std::make_unique<Session>(script_);
  }

  const std::shared_ptr<Script>& script() const { return script_; }
  std::vector<model::MessageList> requests() const {
    std::lock_guard lock(script_->mutex);
    std::vector<model::MessageList> out;
    for (const auto& request : script_->requests) out.emplace_back(request.begin(), request.end());
    return out;
  }
  int closes() const {
    std::lock_guard lock(script_->mutex);
    return script_->closes;
  }

 private:
  class Session final : public model::ModelRunSession {
   public:
    explicit Session(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    model::ModelTask<model::ModelResponseEventStream> request_stream_incremental(model::ModelCall call) override {
      auto attempt = script_->next(call);
      if (!attempt) co_return std::unexpected(model::ModelError::unsupported_response("script exhausted"));
      if (attempt->open_error) co_return std::unexpected(std::move(*attempt->open_error));
      auto channel = async::channel<model::ModelStreamItem>(std::max<std::size_t>(attempt->items.size(), 1));
      for (auto& item : attempt->items) (void)channel.first.try_send(std::move(item));
      co_return model::ModelResponseEventStream(std::move(channel.second), call.context.cancellation);
    }
    model::ModelTask<model::ModelResponse> request_stream_final(model::ModelCall call) override {
      auto attempt = script_->next(call);
      if (!attempt) co_return std::unexpected(model::ModelError::unsupported_response("script exhausted"));
      if (attempt->open_error) co_return std::unexpected(std::move(*attempt->open_error));
      for (auto& item : attempt->items) {
        if (!item) co_return base::forward_error(std::move(item));
        if (auto* response = std::get_if<model::ModelResponse>(&*item)) co_return std::move(*response);
      }
      co_return std::unexpected(model::ModelError::unsupported_response("no final result"));
    }
    boost::asio::awaitable<void> close() override {
      std::lock_guard lock(script_->mutex);
      ++script_->closes;
      co_return;
    }

   private:
    std::shared_ptr<Script> script_;
  };

  std::shared_ptr<Script> script_;
};

// A model response that asks for these calls.
inline model::ModelResponse calling(std::vector<model::ToolCallPart> calls) {
  model::ModelResponse response;
  for (auto& call : calls) response.parts.emplace_back(std::move(call));
  return response;
}

// A fake tool whose calls must run one after another.
inline std::shared_ptr<tools::test_support::FakeTool> sequential_tool(std::string name) {
  auto tool = tools::test_support::fake_tool(std::move(name));
  tool->sequential_ = true;
  return tool;
}

// An output of one required integer `n`.
inline const OutputSchema kNumberSchema = OutputSchema(
    "number", base::Json::parse(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})"));

// The stream as one compact JSON record per line.
inline std::string render_records(const StreamRecords& records) {
  std::string out;
  for (const auto& record : records) out += base::to_json_text(record) + "\n";
  return out;
}

// The shape of a stream: per record its kind, with the node of node events and the event kind of
// custom records ("node_start:run_start", "custom:usage_snapshot"), separated by spaces.
inline std::string record_shape(const StreamRecords& records) {
  std::string out;
  for (const auto& record : records) {
    const auto json = base::to_json(record.event);
    if (!out.empty()) out += ' ';
    out += json.at("kind").get<std::string>();
    if (json.contains("node")) out += ":" + json.at("node").get<std::string>();
    if (json.at("kind") == "custom") out += ":" + json.at("event").at("kind").get<std::string>();
  }
  return out;
}

}  // namespace quorvantis::runtime::test_support
