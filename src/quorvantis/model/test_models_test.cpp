#include "quorvantis/model/test_models.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"

// Arguments of awaited calls are named locals: GCC 12 destroys an aggregate temporary built inside
// a co_await expression twice.

namespace quorvantis::model {
namespace {

ModelRequestContext context(std::string run = "run_1") {
  return ModelRequestContext(core::RunId(std::move(run)), core::ConversationId("conv_1"));
}

std::vector<ModelMessage> ask(std::string text) {
  ModelRequest request;
  UserPromptPart user;
  user.content.push_back(TextContent{std::move(text)});
  request.parts.push_back(std::move(user));
  return {ModelMessage(std::move(request))};
}

ModelRequestParameters tool_params(std::string name) {
  ModelRequestParameters params;
  ToolDefinition tool;
  tool.name = std::move(name);
  tool.parameters = base::Json::object();
  params.tools.push_back(std::move(tool));
  return params;
}

TEST(TestModelTest, ScriptIsConsumedOncePerRequestOfAnyKind) {
  auto model = TestModel::with_responses({ModelResponse::text("A"), ModelResponse::text("B")});
  auto first = async::block_on(model.request({ask("one"), std::nullopt, tool_params("t1"), context()}));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text_output(), "A");
  auto second = async::block_on(model.request_stream_final({ask("two"), std::nullopt, tool_params("t2"), context()}));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->text_output(), "B");
  auto third = async::block_on(model.request_stream({ask("three"), std::nullopt, {}, context()}));
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), ModelError::transport("test model script exhausted"));
  EXPECT_EQ(third.error().display(), "transport failed: test model script exhausted");

  // Every request is captured in order, the failed one included.
  auto messages = model.captured_messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], ask("one"));
  EXPECT_EQ(messages[1], ask("two"));
  EXPECT_EQ(messages[2], ask("three"));
  auto params = model.captured_params();
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0], tool_params("t1"));
  EXPECT_EQ(params[1], tool_params("t2"));
  EXPECT_EQ(params[2], ModelRequestParameters{});
}

// Requests as a run sends them: the history growing, its newest request edited in a copy of the
// whole list, sent shared, cut short, or another run's between them. Each capture is what was sent.
TEST(TestModelTest, CapturesAreEachRequestAsSentWhateverItShares) {
  auto edited = [](MessageList messages) {
    auto& request = std::get<ModelRequest>(messages.back());
    request.parts.push_back(InstructionPart{"<runtime-context/>"});
    return messages;
  };
  MessageList history = ask("one");
  const MessageList first = history;
  history.push_back(ModelResponse::text("A"));
  history.push_back(ask("two")[0]);
  const MessageList second = history;
  history.push_back(ModelResponse::text("B"));
  history.push_back(ask("three")[0]);
  MessageHistory run(history);
  MessageList elsewhere = ask("elsewhere");
  elsewhere.push_back(ModelResponse::text("C"));
  elsewhere.push_back(ask("again")[0]);
  std::vector<MessageHistory> sent{
      MessageHistory(edited(first)),  MessageHistory(edited(second)), MessageHistory(second),
      run,                            MessageHistory(edited(history)), MessageHistory(elsewhere),
      run,                            MessageHistory(),                MessageHistory(first),
      MessageHistory(edited(second)),
  };
  auto model = TestModel::with_responses(std::vector<ModelResponse>(sent.size(), ModelResponse::text("ok")));
  for (const auto& messages : sent) {
    auto response = async::block_on(model.request(ModelCall(messages, std::nullopt, nullptr, context())));
    ASSERT_TRUE(response.has_value());
  }
  auto captured = model.captured_messages();
  ASSERT_EQ(captured.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(sent[i] == captured[i]) << "request " << i;
}

TEST(TestModelTest, IdentityAndProfile) {
  auto model = TestModel::with_text("ok");
  EXPECT_EQ(model.model_name(), "test");
  EXPECT_EQ(model.provider_name(), "test");
  EXPECT_EQ(model.profile(), ModelProfile::for_protocol(ProtocolFamily::open_ai_chat_completions));
  EXPECT_EQ(model.default_settings(), std::nullopt);
}

TEST(TestModelTest, StreamYieldsExactlyOneFinalResult) {
  auto model = TestModel::with_text("ok");
  auto events = async::block_on(model.request_stream({ask("hi"), std::nullopt, {}, context()}));
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  ASSERT_TRUE(std::holds_alternative<ModelResponse>(events->front()));
  EXPECT_EQ(std::get<ModelResponse>(events->front()).text_output(), "ok");
}

TEST(TestModelTest, ContextCancellationDoesNotStopTheStream) {
  auto model = TestModel::with_text("ok");
  auto request_context = context();
  request_context.cancellation.cancel();
  auto items = async::block_on([&]() -> boost::asio::awaitable<std::vector<ModelStreamItem>> {
    auto messages = ask("hi");
    ModelRequestParameters params;
    ModelCall call(std::move(messages), std::nullopt, std::move(params), std::move(request_context));
    auto stream = co_await model.request_stream_incremental(std::move(call));
    std::vector<ModelStreamItem> received;
    while (auto item = co_await stream->recv()) received.push_back(std::move(*item));
    co_return received;
  }());
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0].has_value());
  EXPECT_EQ(std::get<ModelResponse>(*items[0]).text_output(), "ok");
}

TEST(TestModelTest, DroppedStreamStillConsumesTheResponse) {
  auto model = TestModel::with_responses({ModelResponse::text("A"), ModelResponse::text("B")});
  bool opened = async::block_on([&]() -> boost::asio::awaitable<bool> {
    auto messages = ask("hi");
    ModelRequestParameters params;
    ModelCall call(std::move(messages), std::nullopt, std::move(params), context());
    auto stream = co_await model.request_stream_incremental(std::move(call));
    co_return stream.has_value();  // dropped unread here
  }());
  EXPECT_TRUE(opened);
  auto next = async::block_on(model.request({ask("again"), std::nullopt, {}, context()}));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->text_output(), "B");
}

TEST(TestModelTest, CopiesAndRunSessionsShareTheScript) {
  auto model = std::make_shared<TestModel>(TestModel::with_responses({ModelResponse::text("A"), ModelResponse::text("B")}));
  TestModel copy = *model;
  auto session = model->start_run_session();
  auto first = async::block_on(session->request_stream_final({ask("hi"), std::nullopt, {}, context()}));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text_output(), "A");
  auto second = async::block_on(copy.request({ask("hi"), std::nullopt, {}, context()}));
  EXPECT_EQ(second->text_output(), "B");
  EXPECT_EQ(model->captured_messages().size(), 2u);
}

TEST(FunctionModelTest, FunctionSeesTheRequestAndAnswers) {
  std::vector<std::string> seen;
  auto model = FunctionModel::from_blocking(
      [&](std::vector<ModelMessage> messages, std::optional<ModelSettings> settings, FunctionModelInfo info) {
        seen.push_back(base::to_json_text(messages) + " " + (settings ? base::to_json_text(*settings) : "none") + " " +
                       info.to_json_text());
        return ModelResult<ModelResponse>(ModelResponse::text("answer " + std::to_string(seen.size())));
      });
  EXPECT_EQ(model.model_name(), "function");
  EXPECT_EQ(model.provider_name(), "test");

  ModelSettings settings;
  settings.temperature = 0.5;
  auto response = async::block_on(model.request({ask("hi"), settings, tool_params("t"), context()}));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->text_output(), "answer 1");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0],
            R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}] )"
            R"({"temperature":0.5} )"
            R"({"params":{"tools":[{"name":"t","parameters":{}}],"http":{}},"context":{"run_id":"run_1","conversation_id":"conv_1"}})");

  auto events = async::block_on(model.request_stream({ask("again"), std::nullopt, {}, context("run_2")}));
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(std::get<ModelResponse>(events->front()).text_output(), "answer 2");
  auto final_response = async::block_on(model.request_stream_final({ask("last"), std::nullopt, {}, context()}));
  EXPECT_EQ(final_response->text_output(), "answer 3");

  auto messages = model.captured_messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], ask("again"));
  EXPECT_EQ(model.captured_params()[0], tool_params("t"));
}

TEST(FunctionModelTest, ModelNameIsTheOwnersToReplace) {
  auto model = FunctionModel::from_blocking([](std::vector<ModelMessage>, std::optional<ModelSettings>,
                                               FunctionModelInfo) { return ModelResult<ModelResponse>(ModelResponse::text("a")); });
  FunctionModel copy = model;
  for (std::string name : {"m", ""}) {
    model.set_model_name(name);
    EXPECT_EQ(model.model_name(), name);
  }
  EXPECT_EQ(copy.model_name(), "function");
  EXPECT_EQ(copy.function(), model.function());
}

TEST(FunctionModelTest, SharingFunctionReadsTheRequestsOwnHistory) {
  std::vector<const ModelMessage*> seen;
  auto model = FunctionModel::sharing_history(
      [&seen](MessageHistory messages, std::optional<ModelSettings>, FunctionModelInfo) -> ModelTask<ModelResponse> {
        seen.push_back(messages.data());
        co_return ModelResponse::text("a");
      });
  MessageHistory history(ask("hi"));
  auto params = std::make_shared<const ModelRequestParameters>(tool_params("t"));
  auto whole = async::block_on(model.request(ModelCall(history, std::nullopt, params, context())));
  auto streamed = async::block_on(model.request_stream(ModelCall(history, std::nullopt, params, context())));
  ASSERT_TRUE(whole.has_value());
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(seen, (std::vector<const ModelMessage*>{history.data(), history.data()}));
  EXPECT_EQ(model.captured_messages().size(), 2u);
}

TEST(FunctionModelTest, FunctionErrorIsReturnedAndTheRequestCaptured) {
  auto model = FunctionModel([](std::vector<ModelMessage>, std::optional<ModelSettings>,
                                FunctionModelInfo) -> ModelTask<ModelResponse> {
    co_return std::unexpected(ModelError::provider_status(429, true, "slow down"));
  });
  auto events = async::block_on(model.request_stream({ask("hi"), std::nullopt, tool_params("t"), context()}));
  ASSERT_FALSE(events.has_value());
  EXPECT_EQ(events.error(), ModelError::provider_status(429, true, "slow down"));
  auto response = async::block_on(model.request({ask("hi"), std::nullopt, {}, context()}));
  EXPECT_EQ(response.error().public_message(), "provider status 429");
  ASSERT_EQ(model.captured_messages().size(), 2u);
  EXPECT_EQ(model.captured_params()[0], tool_params("t"));
}

}  // namespace
}  // namespace quorvantis::model
