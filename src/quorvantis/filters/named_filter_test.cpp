#include "quorvantis/filters/named_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/fields.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/environment/virtual_provider.hpp"
#include "quorvantis/filters/compact_capability.hpp"
#include "quorvantis/filters/filter_table.hpp"
#include "quorvantis/filters/media_testing.hpp"
#include "quorvantis/filters/message.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/runtime/model_call/model_call_phase.hpp"

namespace quorvantis::filters::named {
namespace {

using base::Json;
using context::ModelCapability;
using media_testing::history_of;
using media_testing::prompt_of;
using media_testing::read_limits_fixture;
using Messages = std::vector<model::ModelMessage>;

Json named_filter_order(std::span<const model::ModelMessage> messages) {
  const auto& metadata = std::get<model::ModelRequest>(messages.back()).metadata;
  const auto found = metadata.find(std::string(message::kFilterOrderKey));
  return found == metadata.end() ? Json() : found->second;
}

Json table_names_from(std::size_t first) {
  Json names = Json::array();
  for (std::size_t i = first; i < kFilterNames.size(); ++i) names.push_back(std::string(kFilterNames[i]));
  return names;
}

runtime::CapabilityResult<Messages> run_named_hook(const NamedFilterCapability& filter, context::AgentRunState& run,
                                                   context::AgentContext& context, Messages messages) {
  auto result = async::block_on(filter.prepare_model_messages_with_context(run, context, std::move(messages)));
  if (!result) return base::forward_error(std::move(result));
  return Messages(result->begin(), result->end());
}

// Answers every upload with a reference to the bytes it was given.
class ReferencingUploader final : public MediaUploader {
 public:
  boost::asio::awaitable<MediaUploadResult> upload(MediaUploadRequest request) override {
    co_return model::ContentPart{model::ImageUrl{"https://uploads.example/" + std::to_string(request.data.size())}};
  }
};

TEST(DefaultFilterCapabilities, OnePerTableEntryInTableOrder) {
  for (bool with_uploader : {false, true}) {
    SCOPED_TRACE(with_uploader);
    const MediaUploaderPtr uploader = with_uploader ? std::make_shared<ReferencingUploader>() : nullptr;
    const auto capabilities = default_filter_capabilities_with_media_uploader({}, uploader);
    ASSERT_EQ(capabilities.size(), kFilterNames.size());
    for (std::size_t i = 0; i < kFilterNames.size(); ++i) {
      const auto& capability = *capabilities[i];
      EXPECT_EQ(capability.spec().id, "quorvantis.filter." + std::string(kFilterNames[i]));
      EXPECT_EQ(capability.spec().ordering, filter_capability_ordering(kFilterNames[i]));
      const auto* named = dynamic_cast<const NamedFilterCapability*>(&capability);
      if (kFilterNames[i] == "compact") {
        EXPECT_NE(dynamic_cast<const compact::CacheFriendlyCompactCapability*>(&capability), nullptr);
        continue;
      }
      ASSERT_NE(named, nullptr) << kFilterNames[i];
      EXPECT_EQ(named->name(), kFilterNames[i]);
      EXPECT_EQ(named->initial_auto_load(), kFilterNames[i] == "auto_load_files") << kFilterNames[i];
      EXPECT_EQ(named->media_uploader(), kFilterNames[i] == "media_upload" ? uploader : nullptr) << kFilterNames[i];
    }
  }
}

TEST(NamedFilterCapability, MediaUploadWithoutAnUploaderOnlyRecordsItsName) {
  context::AgentRunState run;
  context::AgentContext context;
  context.model_config.capabilities = {ModelCapability::vision, ModelCapability::image_url};
  const Messages history = history_of({prompt_of({model::BinaryContent{read_limits_fixture("red-1x1.png"), "image/png"}})});

  auto unchanged = run_named_hook(NamedFilterCapability("media_upload"), run, context, history);
  ASSERT_TRUE(unchanged);
  auto expected = history;
  message::record_filter_order(expected, "media_upload");
  EXPECT_TRUE(base::exact_equal(*unchanged, expected));

  auto uploaded = run_named_hook(NamedFilterCapability("media_upload", std::make_shared<ReferencingUploader>()), run,
                                 context, history);
  ASSERT_TRUE(uploaded);
  const auto& prompt = std::get<model::UserPromptPart>(std::get<model::ModelRequest>(uploaded->back()).parts.at(0));
  EXPECT_EQ(prompt.content.at(0), model::ContentPart(model::ImageUrl{"https://uploads.example/69"}));
  EXPECT_EQ(named_filter_order(*uploaded), Json::array({"media_upload"}));
}

TEST(NamedFilterCapability, AutoLoadModeFollowsTheNameAndTheFlag) {
  struct Case {
    const char* name;
    bool initial_auto_load;
    bool sources_consumed;
  };
  const std::vector<Case> cases = {
      {"auto_load_files", true, false},
      {"auto_load_files", false, true},
      {"auto_load_files_after_compact", true, true},
      {"auto_load_files_after_compact", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " " << c.initial_auto_load);
    context::AgentRunState run;
    run.metadata["quorvantis_auto_load_files"] = Json::array({"src/main.cpp"});
    context::AgentContext context;
    auto result = run_named_hook(NamedFilterCapability(c.name, nullptr, c.initial_auto_load), run, context,
                                 Messages{model::ModelRequest{.parts = {message::text_user_part("go")}}});
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<model::ModelRequest>(result->back()).parts.size(), 2u);
    EXPECT_EQ(!run.metadata.contains("quorvantis_auto_load_files"), c.sources_consumed);
    EXPECT_EQ(named_filter_order(*result), Json::array({c.name}));
  }
}

TEST(NamedFilterCapability, NamesAreMatchedExactly) {
  for (const char* name : {"compact", "Tool_args", "tool_args ", "", "unknown"}) {
    SCOPED_TRACE(name);
    context::AgentRunState run;
    run.metadata["quorvantis_bus_messages"] = Json::array({"waiting"});
    context::AgentContext context;
    const NamedFilterCapability filter(name);
    EXPECT_EQ(filter.name(), name);
    auto result = run_named_hook(filter, run, context, Messages{model::ModelResponse::text("hi")});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), runtime::CapabilityError::Kind::failed);
    EXPECT_EQ(result.error().message(), "unknown SDK filter '" + std::string(name) + "'");
    EXPECT_EQ(Json(run.metadata), Json::parse(R"({"quorvantis_bus_messages":["waiting"]})"));
    EXPECT_TRUE(context.events.events.empty());
  }
}

TEST(NamedFilterCapability, ProviderMessagesPassThrough) {
  const Messages history{model::ModelRequest{.parts = {message::text_user_part("go")}},
                         model::ModelResponse::text("done")};
  for (const char* name : {"tool_args", "media_upload", "system_prompt", "compact", "unknown"}) {
    SCOPED_TRACE(name);
    context::AgentRunState run;
    context::AgentContext context;
    auto result = async::block_on(NamedFilterCapability(name).prepare_provider_messages_with_context(run, context, history));
    ASSERT_TRUE(result);
    EXPECT_TRUE(base::exact_equal(*result, model::MessageHistory(history)));
  }
}

// An agent of the scripted test model carrying the default filters, registered backwards, and a
// context with a waiting bus message, a finished and a running virtual process, and a model that
// takes images of at most 40,000 bytes.
class FullFilterPassTest : public ::testing::Test {
 protected:
  FullFilterPassTest()
      : model_(std::make_shared<model::TestModel>(model::TestModel::with_text("done"))),
        agent_(model_),
        provider_(std::make_shared<environment::VirtualEnvironmentProvider>(
            environment::VirtualEnvironmentProvider::create())) {
    auto filters = default_filter_capabilities_with_media_uploader({.model = model_}, nullptr);
    std::ranges::reverse(filters);
    for (auto& filter : filters) agent_ = std::move(agent_).with_capability(std::move(filter));

    context_.model_config.max_image_bytes = 40'000;
    context_.model_config.capabilities = {ModelCapability::vision};
    context_.subscribe_messages();
    context_.send_message(context::BusMessage::text("build is green", "ci"));
    bundles::attach_environment(context_, provider_);
    const auto finished = start("make all");
    start("sleep 100");
    EXPECT_TRUE(async::block_on(provider_->kill_process(finished.process_id)));

    auto question = model::ModelRequest{.parts = {message::text_user_part("what is on the screen?")}};
    auto screenshot = model::ModelRequest{.parts = {prompt_of({model::TextContent{"here"},
                                                              model::BinaryContent{
                                                                  read_limits_fixture("photo-300x200.png"),
                                                                  "image/png"}})}};
    run_.message_history = Messages{std::move(question), model::ModelResponse::text("send it"), std::move(screenshot)};
  }

  environment::ShellProcessSnapshot start(std::string command) {
    return async::block_on(provider_->start_process(environment::ShellCommand{.command = std::move(command)})).value();
  }

  runtime::AgentResult<runtime::PreparedModelCall> prepare() {
    return async::block_on(runtime::prepare_model_call_phase(agent_, agent_.resolve_order(), run_, context_, registry_,
                                                             core::RunId("run_1"), core::ConversationId("conv_1")));
  }

  // The texts of the last request's user prompts.
  static std::vector<std::string> last_request_texts(std::span<const model::ModelMessage> messages) {
    std::vector<std::string> texts;
    for (const auto& part : std::get<model::ModelRequest>(messages.back()).parts) {
      const auto* prompt = std::get_if<model::UserPromptPart>(&part);
      if (!prompt) continue;
      for (const auto& content : prompt->content) {
        if (const auto* text = std::get_if<model::TextContent>(&content)) texts.push_back(text->text);
      }
    }
    return texts;
  }

  static bool any_starts_with(const std::vector<std::string>& texts, std::string_view prefix) {
    return std::ranges::any_of(texts, [&](const std::string& text) { return text.starts_with(prefix); });
  }

  std::shared_ptr<model::TestModel> model_;
  runtime::Agent agent_;
  std::shared_ptr<environment::VirtualEnvironmentProvider> provider_;
  context::AgentRunState run_;
  context::AgentContext context_;
  tools::ToolRegistry registry_;
};

TEST_F(FullFilterPassTest, EveryFilterRunsOnceInTableOrder) {
  auto call = prepare();
  ASSERT_TRUE(call) << call.error().display();
  const auto messages = call->messages.get();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(named_filter_order(messages), table_names_from(0));

  const auto& last = std::get<model::ModelRequest>(messages.back());
  const auto& image = std::get<model::UserPromptPart>(last.parts.at(0)).content.at(1);
  EXPECT_EQ(std::get<model::BinaryContent>(image).media_type, "image/jpeg");
  EXPECT_EQ(last.metadata.at("quorvantis_media_compressed"), 1);
  EXPECT_TRUE(last.metadata.contains("quorvantis_media_preflight"));

  const auto texts = last_request_texts(messages);
  EXPECT_TRUE(any_starts_with(texts, "<bus-message source=\"ci\">\nbuild is green")) << Json(texts).dump();
  EXPECT_TRUE(any_starts_with(texts, "<background-result process-id=\"process_1\"")) << Json(texts).dump();
  EXPECT_TRUE(model_->captured_messages().empty());
}

TEST_F(FullFilterPassTest, AHandoffStartsANewFilterOrder) {
  run_.metadata["quorvantis_handoff"] = "The screen shows the build log.";
  auto call = prepare();
  ASSERT_TRUE(call) << call.error().display();
  ASSERT_EQ(call->messages.size(), 1u);
  EXPECT_EQ(named_filter_order(call->messages), table_names_from(7));
  EXPECT_EQ(named_filter_order(call->messages).front(), "handoff");
}

TEST_F(FullFilterPassTest, AGeometryRefusalEndsTheRunBeforeAnyOtherFilter) {
  auto& screenshot = std::get<model::ModelRequest>(run_.message_history.mutate().back());
  std::get<model::UserPromptPart>(screenshot.parts.mutate().at(0)).metadata["quorvantis_geometry_bound_immutable_media"] = true;
  std::get<model::UserPromptPart>(screenshot.parts.mutate().at(0)).content.pop_back();
  const model::MessageHistory before(Messages(run_.message_history.begin(), run_.message_history.end()));

  auto call = prepare();
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().display(),
            "capability error: Computer Use safety admission rejected exact geometry-bound media: a geometry-bound "
            "media prompt contains no exact inline image. The screenshot was not transformed or submitted to the "
            "model");
  EXPECT_TRUE(base::exact_equal(run_.message_history, before));
  EXPECT_EQ(context_.message_bus.peek("main").size(), 1u);
  EXPECT_TRUE(context_.events.events.empty());
}

}  // namespace
}  // namespace quorvantis::filters::named
