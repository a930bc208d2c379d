#include "quorvantis/filters/compact_capability.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/sleep.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/filters/compact_messages.hpp"
#include "quorvantis/filters/compact_request.hpp"
#include "quorvantis/filters/message.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/runtime/model_call/model_call_phase.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"

namespace quorvantis::filters::compact {
namespace {

using base::Json;
using runtime::test_support::RecordingTraceRecorder;

// Alternating questions and answers; the newest answer reports `total_tokens`.
Messages conversation(std::size_t pairs, std::uint64_t total_tokens) {
  Messages messages;
  for (std::size_t i = 0; i < pairs; ++i) {
    model::ModelRequest request;
    request.parts.push_back(message::text_user_part("question " + std::to_string(i)));
    messages.emplace_back(std::move(request));
    messages.emplace_back(model::ModelResponse::text("answer " + std::to_string(i)));
  }
  if (!messages.empty()) std::get<model::ModelResponse>(messages.back()).usage.total_tokens = total_tokens;
  return messages;
}

// A run and a context over a window of 100 tokens compacted at 800 per thousand.
struct CompactFixture {
  context::AgentRunState run;
  context::AgentContext context;

  CompactFixture() {
    run.run_id = core::RunId("run-1");
    run.conversation_id = core::ConversationId("conv-1");
    run.run_step = 3;
    context.model_config.context_window = 100;
    context.model_config.compact_threshold = context::PerThousandRatio{800};
    context.trace_snapshot.trace_id = "trace-0";
    context.trace_snapshot.span_id = "root";
  }

  Messages hook(const CacheFriendlyCompactCapability& capability, Messages messages) {
    auto result = async::block_on(capability.prepare_model_messages_with_context(run, context, std::move(messages)));
    EXPECT_TRUE(result.has_value());
    return Messages(result->begin(), result->end());
  }

  std::vector<std::string> event_kinds() const {
    std::vector<std::string> kinds;
    for (const auto& event : context.events.events) kinds.push_back(event->kind);
    return kinds;
  }
};

Messages with_filter_order(Messages messages) {
  message::record_filter_order(messages, kCompactFilterName);
  return messages;
}

std::shared_ptr<const model::TestModel> summary_model(std::string summary) {
  auto response = model::ModelResponse::text(std::move(summary));
  response.usage.input_tokens = 40;
  response.usage.output_tokens = 7;
  response.usage.total_tokens = 47;
  return std::make_shared<model::TestModel>(model::TestModel::with_responses({response}));
}

TEST(CompactCapability, WhenItCompacts) {
  enum class Outcome { unchanged, summary, trimmed };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> window;
    std::uint16_t threshold;
    std::uint64_t newest_total;
    bool depth_marker;
    std::optional<Json> keep;
    bool with_model;
    Outcome outcome;
    std::size_t size;  // of the result
  };
  const std::vector<Case> cases = {
      {"below the limit", 100, 800, 79, false, std::nullopt, true, Outcome::unchanged, 21},
      {"at the limit", 100, 800, 80, false, std::nullopt, true, Outcome::summary, 3},
      {"threshold 0", 100, 0, 1, false, std::nullopt, true, Outcome::summary, 3},
      {"a zero total is passed over", 100, 800, 0, false, std::nullopt, true, Outcome::summary, 3},
      {"no context window", std::nullopt, 800, 80, false, std::nullopt, true, Outcome::unchanged, 21},
      {"keep 0", 100, 800, 0, false, Json(0), true, Outcome::unchanged, 21},
      {"keep the length", 100, 800, 0, false, Json(20), true, Outcome::unchanged, 21},
      {"keep of another type is ignored", 100, 800, 79, false, Json(-2), true, Outcome::unchanged, 21},
      {"depth marker skips the threshold", 100, 800, 80, true, std::nullopt, true, Outcome::unchanged, 21},
      {"depth marker leaves keep alone", 100, 800, 80, true, Json(2), true, Outcome::trimmed, 3},
      {"no model keeps the last 12", 100, 800, 80, false, std::nullopt, false, Outcome::trimmed, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompactFixture fixture;
    fixture.context.model_config.context_window = c.window;
    fixture.context.model_config.compact_threshold = context::PerThousandRatio{c.threshold};
    if (c.depth_marker) fixture.context.metadata[std::string(kCompactDepthKey)] = 1;
    if (c.keep) fixture.run.metadata[std::string(kCompactKeepMessagesKey)] = *c.keep;
    auto model = summary_model("summary");
    auto capability = CacheFriendlyCompactCapability::create(c.with_model ? model : nullptr);

    auto history = conversation(10, c.newest_total);
    if (c.newest_total == 0) {
      // An older answer decides when the newest reports nothing.
      std::get<model::ModelResponse>(history[history.size() - 3]).usage.total_tokens = 80;
    }
    auto result = fixture.hook(capability, history);

    ASSERT_EQ(result.size(), c.size);
    EXPECT_EQ(Json(std::get<model::ModelRequest>(result.back()).metadata)[message::kFilterOrderKey],
              Json::array({"compact"}));
    EXPECT_EQ(fixture.run.message_history, result);
    EXPECT_EQ(fixture.context.message_history, result);
    switch (c.outcome) {
      case Outcome::unchanged:
        EXPECT_EQ(result, with_filter_order(history));
        EXPECT_TRUE(fixture.event_kinds().empty());
        break;
      case Outcome::summary:
        EXPECT_EQ(fixture.event_kinds(), (std::vector<std::string>{"compact_start", "compact_complete"}));
        break;
      case Outcome::trimmed:
        EXPECT_TRUE(base::json_flag(std::get<model::ModelRequest>(result.back()).metadata, "quorvantis_compacted"));
        EXPECT_TRUE(fixture.event_kinds().empty());
        break;
    }
    EXPECT_EQ(model->captured_messages().size(), c.outcome == Outcome::summary ? 1u : 0u);
  }
}

TEST(CompactCapability, EmptyHistoryBecomesOneRecordedRequest) {
  CompactFixture fixture;
  auto capability = CacheFriendlyCompactCapability::create(nullptr);
  auto result = fixture.hook(capability, {});
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(Json(std::get<model::ModelRequest>(result[0]).metadata),
            Json::parse(R"({"quorvantis_filter_order":["compact"]})"));
  EXPECT_EQ(fixture.run.message_history, result);
  EXPECT_EQ(fixture.context.message_history, result);
}

// A span as golden JSON: its name, parent span, attributes, events and status.
Json span_json(const RecordingTraceRecorder::Span& span) {
  Json events = Json::array();
  for (const auto& event : span.events) events.push_back({{"name", event.name}, {"attributes", event.attributes}});
  Json status = span.status ? (span.status->error ? Json(*span.status->error) : Json("ok")) : Json();
  return {{"name", span.spec.name},     {"parent", span.parent.span_id.value_or("")},
          {"attributes", span.spec.attributes}, {"events", events},
          {"status", status},           {"closes", span.close_calls}};
}

Json spans_json(const RecordingTraceRecorder& recorder) {
  Json spans = Json::array();
  for (const auto& span : recorder.spans()) spans.push_back(span_json(span));
  return spans;
}

TEST(CompactCapability, SummaryCompactionIsTracedAndStored) {
  CompactFixture fixture;
  auto recorder = std::make_shared<RecordingTraceRecorder>();
  auto model = summary_model("## Condensed conversation summary");
  auto capability = CacheFriendlyCompactCapability::create(model).with_trace_recorder(recorder);
  const auto trace_before = fixture.context.trace_snapshot;
  auto history = conversation(1, 80);

  auto result = fixture.hook(capability, history);

  auto expected = with_filter_order(messages::build_cache_friendly_compacted_messages(
      fixture.run, fixture.context, history, "## Condensed conversation summary"));
  EXPECT_EQ(result, expected);
  EXPECT_EQ(fixture.run.message_history, result);
  EXPECT_EQ(fixture.context.message_history, result);
  EXPECT_EQ(model->captured_messages().at(0),
            request::build_compact_summary_request(history, fixture.context.runtime.context_block_tags));

  ASSERT_EQ(fixture.context.events.events.size(), 2u);
  EXPECT_EQ(fixture.context.events.events[0]->payload, Json::parse(R"({"event_id":"run-1-3","message_count":2})"));
  EXPECT_EQ(fixture.context.events.events[1]->payload,
            Json::parse(R"({"event_id":"run-1-3","message_count_after":3,"message_count_before":2})"));
  EXPECT_EQ(fixture.context.usage.input_tokens, 40u);
  EXPECT_EQ(fixture.context.usage.output_tokens, 7u);
  EXPECT_TRUE(fixture.context.context_restored);
  EXPECT_EQ(fixture.context.compact_call_depth, 0u);
  EXPECT_EQ(fixture.context.trace_snapshot, trace_before);
  EXPECT_EQ(Json(fixture.context.metadata), Json::parse(R"({"quorvantis.history.compaction.trace_recorded":true})"));

  EXPECT_EQ(spans_json(*recorder), Json::parse(R"json([
    {"name":"quorvantis.history.compaction","parent":"root","status":"ok","closes":1,
     "attributes":{"quorvantis.capability.name":"quorvantis.filter.compact","quorvantis.history.messages.before":2,
                   "quorvantis.run.id":"run-1","quorvantis.run.step":3},
     "events":[{"name":"quorvantis.history.compaction.result",
                "attributes":{"quorvantis.history.messages.after":3}}]},
    {"name":"gen_ai.invoke_agent","parent":"s1","status":"ok","closes":1,
     "attributes":{"gen_ai.operation.name":"invoke_agent","gen_ai.agent.id":"quorvantis.compact",
                   "gen_ai.agent.name":"Compact-Agent","gen_ai.conversation.id":"conv-1","quorvantis.run.id":"run-1",
                   "quorvantis.compact.event_id":"run-1-3"},
     "events":[]},
    {"name":"gen_ai.inference","parent":"s2","status":"ok","closes":1,
     "attributes":{"gen_ai.operation.name":"chat","gen_ai.agent.id":"quorvantis.compact",
                   "gen_ai.conversation.id":"conv-1","quorvantis.run.id":"run-1",
                   "quorvantis.compact.event_id":"run-1-3","gen_ai.request.model":"test",
                   "gen_ai.provider.name":"test"},
     "events":[
       {"name":"quorvantis.model.request",
        "attributes":{"quorvantis.model.message_count":3,"quorvantis.model.tool_count":0,
                      "quorvantis.model.native_tool_count":0,"quorvantis.model.has_output_schema":false,
                      "gen_ai.request":{"redacted":true,"message_count":3,"tool_names":[],"native_tool_count":0,
                                        "output_schema_name":null,
                                        "settings":{"temperature":null,"max_tokens":4096,"has_thinking":false}}}},
       {"name":"quorvantis.model.response",
        "attributes":{"gen_ai.response":{"redacted":true,"part_count":1,"text_chars":33,"tool_call_names":[],
                                         "finish_reason":null,"model_name":null},
                      "gen_ai.usage.input_tokens":40,"gen_ai.usage.output_tokens":7,
                      "gen_ai.usage.cache_read.input_tokens":0,"gen_ai.usage.cache_creation.input_tokens":0}}]}
  ])json"));
}

TEST(CompactCapability, FailedSummaryLeavesTheHistoryAndRestoresState) {
  CompactFixture fixture;
  auto recorder = std::make_shared<RecordingTraceRecorder>();
  auto model = std::make_shared<model::TestModel>(model::TestModel::with_responses({}));
  auto capability = CacheFriendlyCompactCapability::create(model).with_trace_recorder(recorder);
  const auto trace_before = fixture.context.trace_snapshot;
  auto history = conversation(2, 90);

  auto result = fixture.hook(capability, history);

  EXPECT_EQ(result, with_filter_order(history));
  EXPECT_EQ(fixture.event_kinds(), (std::vector<std::string>{"compact_start", "compact_failed"}));
  EXPECT_EQ(fixture.context.events.events[1]->payload,
            (Json{{"event_id", "run-1-3"},
                  {"message", model::ModelError::transport(std::string(model::kScriptExhausted)).display()}}))
      << "the failure's own text is what the event carries";
  EXPECT_EQ(fixture.context.trace_snapshot, trace_before);
  EXPECT_EQ(fixture.context.compact_call_depth, 0u);
  EXPECT_FALSE(fixture.context.context_restored);
  EXPECT_TRUE(fixture.context.metadata.empty()) << Json(fixture.context.metadata);
  EXPECT_EQ(fixture.context.usage.total_tokens, 0u);
  for (const auto& span : recorder->spans()) {
    EXPECT_EQ(span.status, runtime::SpanStatus::failed("model_error")) << span.spec.name;
    EXPECT_EQ(span.close_calls, 1) << span.spec.name;
  }
  EXPECT_EQ(recorder->spans().size(), 3u);
}

// The depth counts summary calls in progress: raised for the call, lowered after it, whatever the
// outcome, and saturating at both ends; the restored flag follows only a replaced history.
TEST(CompactCapability, DepthCountsTheSummaryCallAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    std::uint32_t before;
    bool answers;
    std::uint32_t during;
    std::uint32_t after;
    bool restored;
  };
  const std::vector<Case> cases = {
      {"from zero, answered", 0, true, 1, 0, true},
      {"from zero, failed", 0, false, 1, 0, false},
      {"at the maximum the raise saturates", kMax, true, kMax, kMax - 1, true},
      {"an outer call stays counted", 1, true, 2, 1, true},
  };
  for (const auto& c : cases) {
    CompactFixture fixture;
    fixture.context.compact_call_depth = c.before;
    std::optional<std::uint32_t> seen;
    std::optional<base::Json> marker;
    auto& context = fixture.context;
    auto model = std::make_shared<model::FunctionModel>(
        [&, answers = c.answers](std::vector<model::ModelMessage>, std::optional<model::ModelSettings>,
                                 model::FunctionModelInfo) -> model::ModelTask<model::ModelResponse> {
          seen = context.compact_call_depth;
          if (auto found = context.metadata.find(std::string(kCompactDepthKey)); found != context.metadata.end()) {
            marker = found->second;
          }
          if (!answers) co_return std::unexpected(model::ModelError::transport("down"));
          co_return model::ModelResponse::text("summary");
        });
    auto capability = CacheFriendlyCompactCapability::create(model);

    fixture.hook(capability, conversation(2, 90));

    EXPECT_EQ(seen, c.during) << c.name;
    EXPECT_EQ(marker, base::Json(1)) << c.name;
    EXPECT_EQ(fixture.context.compact_call_depth, c.after) << c.name;
    EXPECT_EQ(fixture.context.context_restored, c.restored) << c.name;
    EXPECT_EQ(fixture.context.metadata.count(std::string(kCompactDepthKey)), 0u) << c.name;
  }
}

TEST(CompactCapability, AbandonedSummaryDoesNotDisableCompaction) {
  using namespace boost::asio::experimental::awaitable_operators;
  CompactFixture fixture;
  auto recorder = std::make_shared<RecordingTraceRecorder>();
  auto slow = std::make_shared<model::FunctionModel>(
      [](std::vector<model::ModelMessage>, std::optional<model::ModelSettings>,
         model::FunctionModelInfo) -> model::ModelTask<model::ModelResponse> {
        co_await async::sleep_for(std::chrono::seconds(30));
        co_return model::ModelResponse::text("late");
      });
  auto capability = CacheFriendlyCompactCapability::create(slow).with_trace_recorder(recorder);
  const auto trace_before = fixture.context.trace_snapshot;

  auto raced = async::block_on(
      [&]() -> boost::asio::awaitable<std::variant<runtime::CapabilityResult<model::MessageHistory>, std::monostate>> {
        co_return co_await (capability.prepare_model_messages_with_context(fixture.run, fixture.context,
                                                                           conversation(2, 90)) ||
                            async::sleep_for(std::chrono::milliseconds(20)));
      }());
  ASSERT_EQ(raced.index(), 1u) << "the hook was dropped while the summary was pending";

  EXPECT_EQ(fixture.context.metadata.count(std::string(kCompactDepthKey)), 0u);
  EXPECT_EQ(fixture.context.compact_call_depth, 0u);
  EXPECT_EQ(fixture.context.trace_snapshot, trace_before);
  for (const auto& span : recorder->spans()) {
    EXPECT_EQ(span.status, runtime::SpanStatus::failed("cancelled")) << span.spec.name;
  }

  auto answering = CacheFriendlyCompactCapability::create(summary_model("summary"));
  EXPECT_EQ(fixture.hook(answering, conversation(2, 90)).size(), 3u);
  EXPECT_EQ(fixture.event_kinds(), (std::vector<std::string>{"compact_start", "compact_start", "compact_complete"}));
}

TEST(CompactSummaryRequest, ShrunkHistoryThenTheSummaryAsk) {
  EXPECT_EQ(request::kCompactSystemPrompt.size(), 1435u);
  EXPECT_EQ(std::ranges::count(request::kCompactSystemPrompt, '\n'), 41);
  EXPECT_EQ(request::kCompactUserText.size(), 207u);

  model::ModelRequest injected;
  injected.parts.push_back(message::text_user_part("<environment-context>cwd</environment-context>"));
  const Messages history = {injected, model::ModelResponse::text("<runtime-context>kept</runtime-context>")};
  auto summary = request::build_compact_summary_request(history, {});

  model::ModelRequest ask;
  ask.parts.emplace_back(model::SystemPromptPart{.text = std::string(request::kCompactSystemPrompt)});
  ask.parts.push_back(message::text_user_part(std::string(request::kCompactUserText)));
  EXPECT_EQ(summary, (Messages{history[1], ask}));
}

TEST(CompactCapability, SpecFollowsTheFilterTable) {
  auto spec = CacheFriendlyCompactCapability::create(nullptr).spec();
  EXPECT_EQ(spec.id, "quorvantis.filter.compact");
  EXPECT_EQ(spec.ordering.after, std::vector<std::string>{"quorvantis.filter.background_shell"});
  EXPECT_TRUE(spec.ordering.before.empty());
}

}  // namespace
}  // namespace quorvantis::filters::compact
