// Failed replies on every road of the protocol client, against the loopback stub: an error status
// whose body is no JSON keeps its status and text, and no error built from a reply shows the
// credential the request carried.

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/runtime.hpp"
#include "quorvantis/model/credential_redaction.hpp"
#include "quorvantis/model_client/protocol_client.hpp"
#include "quorvantis/model_client/sleeper_testing.hpp"
#include "quorvantis/providers/provider_testing.hpp"
#include "quorvantis/transport/stub_server_testing.hpp"
#include "quorvantis/transport/websocket_testing.hpp"

namespace quorvantis::model_client {
namespace provider_failures {
namespace {

using base::Json;
using model::ModelResult;
using model::ProtocolFamily;
using transport::DefaultHttpClient;
using transport::NetworkEnvironment;
namespace websocket_testing = transport::websocket_testing;
using transport::testing::stub;

constexpr std::string_view kKey = "sk-test/SECRET123";
const char* kHistory = R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])";
const char* kWebSocket = R"({"provider_settings":{"openai_responses":{"stream_transport":"web_socket"}}})";

enum class Call : std::uint8_t { whole, sse, websocket };

// One road a model call takes: the wire protocol, how the key travels, and how the call is made.
struct Road {
  const char* name;
  ProtocolFamily family;
  std::optional<std::string> key_header;  // the key's header; none for a bearer token
  Call call = Call::whole;
};

const std::vector<Road>& roads() {
  static const std::vector<Road> all = {
      {"chat", ProtocolFamily::open_ai_chat_completions, std::nullopt},
      {"responses", ProtocolFamily::open_ai_responses, std::nullopt},
      {"responses sse", ProtocolFamily::open_ai_responses, std::nullopt, Call::sse},
      {"responses websocket", ProtocolFamily::open_ai_responses, std::nullopt, Call::websocket},
      {"anthropic", ProtocolFamily::anthropic_messages, "x-api-key"},
      {"gemini", ProtocolFamily::gemini_generate_content, "x-goog-api-key"},
      {"bedrock", ProtocolFamily::bedrock_converse, std::nullopt},
  };
  return all;
}

std::shared_ptr<ProtocolModelClient> client(const Road& road, std::string_view path) {
  model::HttpModelConfig config(stub().url("/api"), std::string(path));
  if (road.key_header) {
    config.auth = model::HeaderAuth{*road.key_header, std::string(kKey)};
  } else {
    config.auth = model::BearerAuth{std::string(kKey)};
  }
  config.retry_policy.max_attempts = 2;
  auto http = DefaultHttpClient::create(NetworkEnvironment{}, async::shared_runtime().executor());
  return std::make_shared<ProtocolModelClient>(
      ProtocolModelClient("openai", "m-1", model::ModelProfile::for_protocol(road.family), std::move(config), *http)
          .with_sleeper(std::make_shared<transport::testing::RecordingSleeper>()));
}

// The stream's first error, or "ok" once it ends without one.
std::string first_error(model::ModelResponseEventStream& stream) {
  while (auto item = async::block_on(stream.recv())) {
    if (!*item) return item->error().display();
  }
  return "ok";
}

// The call's outcome: "ok" or the display of its failure.
std::string outcome(const Road& road, std::string_view path) {
  auto model = client(road, path);
  auto call = model::ModelCall(providers::testing::history(kHistory),
                               providers::testing::settings(road.call == Call::websocket ? kWebSocket : ""),
                               model::ModelRequestParameters{},
                               model::ModelRequestContext(core::RunId("run_1"), core::ConversationId("conv_1")));
  if (road.call == Call::whole) {
    auto response = async::block_on(model->request(std::move(call)));
    return response ? "ok" : response.error().display();
  }
  auto session = model->start_run_session();
  auto wrapped = [](model::ModelRunSession& session, model::ModelCall call)
      -> boost::asio::awaitable<std::optional<ModelResult<model::ModelResponseEventStream>>> {
    auto opened = co_await session.request_stream_incremental(std::move(call));
    co_return std::move(opened);
  };
  auto opened = std::move(*async::block_on(wrapped(*session, std::move(call))));
  if (!opened) return opened.error().display();
  return first_error(*opened);
}

// Scripts an HTTP answer for `path`: the reply, or the refusal of the websocket upgrade.
void script(const Road& road, std::string_view path, int status, std::string_view content_type,
            std::string_view body) {
  if (road.call == Call::websocket) {
    stub().ws_script(path, Json::array({{{"refuse", {{"status", status}, {"body", body}}}}}));
  } else {
    stub().script(path, Json::array({{{"status", status},
                                       {"headers", Json::array({{"Content-Type", content_type}})},
                                       {"body", body}}}));
  }
}

std::size_t attempts(const Road& road, std::string_view path) {
  if (road.call == Call::websocket) return stub().ws()["handshakes"].get<std::size_t>();
  std::size_t sent = 0;
  for (const auto& recorded : stub().requests()) sent += recorded["path"] == path ? 1 : 0;
  return sent;
}

// Where the requests of a case go.
std::string endpoint(std::size_t index) { return "/api/r" + std::to_string(index); }

class ProviderFailures : public transport::testing::SharedStubTest<stub> {};

TEST_F(ProviderFailures, AnErrorStatusKeepsItsTextAndItsRetryRule) {
  struct Answer {
    int status;
    const char* content_type;
    const char* body;
    std::string expected;
    std::size_t attempts;
  };
  const std::string page = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  const std::vector<Answer> answers = {
      {500, "text/plain", "Internal Server Error",
       R"(retry attempts exhausted after 2 attempts: provider status 500: "Internal Server Error")", 2},
      {502, "text/html", page.c_str(),
       "retry attempts exhausted after 2 attempts: provider status 502: \"" + page + "\"", 2},
      {401, "text/plain", "Unauthorized", R"(provider status 401: "Unauthorized")", 1},
  };
  std::size_t index = 0;
  for (const auto& road : roads()) {
    for (const auto& answer : answers) {
      SCOPED_TRACE(fmt::format("{} {}", road.name, answer.status));
      stub().reset();
      const std::string path = endpoint(++index);
      script(road, path, answer.status, answer.content_type, answer.body);
      EXPECT_EQ(outcome(road, path.substr(5)), answer.expected);
      EXPECT_EQ(attempts(road, path), answer.attempts);
    }
  }
}

TEST_F(ProviderFailures, AnEchoedKeyIsRedactedFromTheError) {
  struct Echo {
    const char* name;
    const char* content_type;
    std::string body;
  };
  const std::string key(kKey);
  const std::string escaped = "sk-test\\/SECRET123";
  const std::vector<Echo> echoes = {
      {"json body", "application/json", R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})"},
      {"header-like lines", "text/plain", "Authorization: Bearer " + key + "\r\nx-api-key: " + key + "\r\n"},
      {"json string with escapes", "application/json",
       R"({"error":{"message":"key \")" + escaped + R"(\"\n\u0073k-test/SECRET123"}})"},
      {"escaped json inside a page", "text/html", R"(<pre>{"auth":"Bearer )" + escaped + R"("}</pre>)"},
  };
  std::size_t index = 100;
  for (const auto& road : roads()) {
    for (const auto& echo : echoes) {
      SCOPED_TRACE(fmt::format("{}: {}", road.name, echo.name));
      stub().reset();
      const std::string path = endpoint(++index);
      script(road, path, 401, echo.content_type, echo.body);
      const std::string shown = outcome(road, path.substr(5));
      EXPECT_TRUE(shown.starts_with("provider status 401: ")) << shown;
      EXPECT_EQ(shown.find("SECRET123"), std::string::npos) << shown;
      EXPECT_NE(shown.find(model::kRedactedCredential), std::string::npos) << shown;
    }
  }
}

TEST_F(ProviderFailures, AnEchoedKeyInsideAStreamIsRedacted) {
  const std::string key(kKey);
  const Json failed = {{"type", "response.failed"},
                       {"response", {{"status", "failed"}, {"error", {{"code", "invalid_api_key"},
                                                                      {"message", "bad key " + key}}}}}};
  const Json envelope = {{"type", "error"}, {"status", 401}, {"error", {{"message", "Bearer " + key}}}};
  const Road& sse = roads()[2];
  const Road& websocket = roads()[3];

  stub().script("/api/s1/responses", Json::array({{{"status", 200},
                                                    {"headers", Json::array({{"Content-Type", "text/event-stream"}})},
                                                    {"body", "data: " + failed.dump() + "\n\n"}}}));
  std::string shown = outcome(sse, "s1/responses");
  EXPECT_TRUE(shown.starts_with("provider status ")) << shown;
  EXPECT_EQ(shown.find("SECRET123"), std::string::npos) << shown;

  for (const Json& event : {failed, envelope}) {
    stub().reset();
    stub().ws_script("/api/w1/responses",
                     Json::array({{{"steps", Json::array({websocket_testing::kRecv,
                                                          websocket_testing::send(event.dump())})}}}));
    shown = outcome(websocket, "w1/responses");
    EXPECT_TRUE(shown.starts_with("provider status ")) << shown;
    EXPECT_EQ(shown.find("SECRET123"), std::string::npos) << shown;
    EXPECT_NE(shown.find(model::kRedactedCredential), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace provider_failures
}  // namespace quorvantis::model_client
