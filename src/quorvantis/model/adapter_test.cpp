#include "quorvantis/model/adapter.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/channel.hpp"

namespace quorvantis::model {
namespace {

ModelRequestContext fresh_context() { return ModelRequestContext(core::RunId("run_1"), core::ConversationId("conv_1")); }

TEST(RequestRecordsTest, EmptyParametersHoldOnlyHttp) {
  EXPECT_EQ(base::to_json_text(ModelRequestParameters{}), R"({"http":{}})");
  auto read = base::from_json_text<ModelRequestParameters>("{}");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, ModelRequestParameters{});
}

TEST(RequestRecordsTest, ToolDefinitionKeepsFalseAndLeavesOutAbsent) {
  ToolDefinition tool;
  tool.name = "search";
  tool.parameters = {{"type", "object"}};
  EXPECT_EQ(base::to_json_text(tool), R"({"name":"search","parameters":{"type":"object"}})");
  tool.sequential = false;
  tool.metadata = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(base::to_json_text(tool),
            R"({"name":"search","parameters":{"type":"object"},"sequential":false,"metadata":{"a":2,"b":1}})");
  auto missing = base::from_json_text<ToolDefinition>(R"({"parameters":{}})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `name`");
}

TEST(RequestRecordsTest, NativeToolLeavesOutEmptyMaps) {
  NativeToolDefinition tool;
  tool.tool_type = "web_search";
  EXPECT_EQ(base::to_json_text(tool), R"({"tool_type":"web_search"})");
}

TEST(OutputModeTest, Names) {
  EXPECT_EQ(base::to_json_text(OutputMode::auto_), R"("auto")");
  struct Case {
    std::string json;
    std::optional<OutputMode> mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"("native_json_schema")", OutputMode::native_json_schema, ""},
      {R"({"image":null})", OutputMode::image, ""},
      {"3", std::nullopt, "invalid type: integer `3`"},
      {R"("Text")", std::nullopt,
       "unknown variant `Text`, expected one of `auto`, `text`, `native_json_schema`, `native_json_object`, `tool`, "
       "`tool_or_text`, `prompted`, `image`"},
  };
  for (const auto& c : cases) {
    auto read = base::from_json_text<OutputMode>(c.json);
    if (c.mode) {
      ASSERT_TRUE(read.has_value()) << c.json;
      EXPECT_EQ(*read, *c.mode);
    } else {
      ASSERT_FALSE(read.has_value()) << c.json;
      EXPECT_EQ(read.error().message.substr(0, c.error.size()), c.error) << read.error().message;
    }
  }
}

TEST(ModelRequestContextTest, JsonLeavesOutEmptyTraceAndMetadata) {
  EXPECT_EQ(fresh_context().to_json_text(), R"({"run_id":"run_1","conversation_id":"conv_1"})");
  core::TraceContext trace;
  trace.trace_id = "t";
  auto context = fresh_context().with_trace_context(trace).with_llm_trace_metadata({{"k", "v"}});
  EXPECT_EQ(context.to_json_text(),
            R"({"run_id":"run_1","conversation_id":"conv_1","trace_context":{"trace_id":"t"},"llm_trace_metadata":{"k":"v"}})");
  EXPECT_EQ(context.to_json(), base::Json::parse(context.to_json_text()));
}

TEST(ModelRequestContextTest, CancellationTokenIsReplacedWhole) {
  core::CancellationToken token;
  auto context = fresh_context().with_cancellation_token(token);
  token.cancel();
  EXPECT_TRUE(context.cancellation.is_cancelled());
  EXPECT_FALSE(fresh_context().cancellation.is_cancelled());
}

ModelResponseStreamEvent final_text(std::string text) { return ModelResponse::text(std::move(text)); }

// Answers `request_stream` with fixed events (or an error) and `request_stream_incremental` with
// a stream of fixed items.
class FixedEventsModel final : public ModelAdapter {
 public:
  ModelResult<ModelEvents> events;
  std::vector<ModelStreamItem> items;

  std::string model_name() const override { return "fixed"; }
  std::optional<std::string> provider_name() const override { return std::nullopt; }
  ModelProfile profile() const override { return {}; }
  std::optional<ModelSettings> default_settings() const override { return std::nullopt; }
  ModelTask<ModelResponse> request(ModelCall) const override {
    co_return std::unexpected(ModelError::transport("unused"));
  }
  ModelTask<ModelEvents> request_stream(ModelCall) const override {
    co_return events;
  }
  ModelTask<ModelResponseEventStream> request_stream_incremental(ModelCall) const override {
    auto [sender, receiver] = async::channel<ModelStreamItem>(items.size());
    for (const auto& item : items) EXPECT_TRUE(sender.try_send(item).has_value());
    co_return ModelResponseEventStream(std::move(receiver), core::CancellationToken{});
  }
};

// A session that keeps the interface's own `request_stream_final`.
class StreamingSession final : public ModelRunSession {
 public:
  explicit StreamingSession(const FixedEventsModel& model) : model_(model) {}
  ModelTask<ModelResponseEventStream> request_stream_incremental(ModelCall call) override {
    return model_.request_stream_incremental(std::move(call));
  }

 private:
  const FixedEventsModel& model_;
};

ModelResult<ModelResponse> final_of(const ModelAdapter& model) {
  return async::block_on(model.request_stream_final({MessageList{}, std::nullopt, {}, fresh_context()}));
}

TEST(RequestStreamFinalTest, FirstFinalResultOfTheEvents) {
  FixedEventsModel model;
  model.events = ModelEvents{PartStart{0, "text"}, final_text("first"), final_text("second")};
  auto response = final_of(model);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->text_output(), "first");
}

TEST(RequestStreamFinalTest, NoFinalResultIsAnUnsupportedResponse) {
  FixedEventsModel model;
  model.events = ModelEvents{PartStart{0, "text"}};
  auto response = final_of(model);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().display(), "unsupported provider response: model stream did not produce a final result");
  EXPECT_EQ(response.error().public_message(), "provider returned an unsupported response");

  model.events = std::unexpected(ModelError::transport("down"));
  EXPECT_EQ(final_of(model).error(), ModelError::transport("down"));
}

TEST(RequestStreamFinalTest, SessionDefaultReadsTheLiveStream) {
  FixedEventsModel model;
  StreamingSession session(model);
  auto run = [&] { return async::block_on(session.request_stream_final({MessageList{}, std::nullopt, {}, fresh_context()})); };

  model.items = {ModelStreamItem(PartStart{0, "text"}), ModelStreamItem(final_text("done")),
                 ModelStreamItem(final_text("later"))};
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(run()->text_output(), "done");

  model.items = {ModelStreamItem(PartStart{0, "text"}), ModelStreamItem(std::unexpected(ModelError::cancelled("stop"))),
                 ModelStreamItem(final_text("never"))};
  EXPECT_EQ(run().error(), ModelError::cancelled("stop"));

  model.items = {ModelStreamItem(PartStart{0, "text"})};
  EXPECT_EQ(run().error().kind(), ModelError::Kind::unsupported_response);

  async::block_on(session.close());
}

TEST(DefaultRunSessionTest, KeepsASharedModelAlive) {
  auto model = std::make_shared<FixedEventsModel>();
  model->events = ModelEvents{final_text("ok")};
  auto session = model->start_run_session();
  std::weak_ptr<FixedEventsModel> weak = model;
  model.reset();
  EXPECT_FALSE(weak.expired());
  auto response = async::block_on(session->request_stream_final({MessageList{}, std::nullopt, {}, fresh_context()}));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->text_output(), "ok");
}

TEST(CountTokensTest, DefaultIsZeroUsage) {
  FixedEventsModel model;
  auto usage = async::block_on(model.count_tokens({}, std::nullopt, {}));
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(*usage, usage::Usage{});
}

}  // namespace
}  // namespace quorvantis::model
