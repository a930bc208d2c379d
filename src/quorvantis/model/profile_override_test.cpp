#include "quorvantis/model/profile_override.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/model/test_models.hpp"

namespace quorvantis::model {
namespace {

ModelRequestContext request_context() {
  return ModelRequestContext(core::RunId("run_7"), core::ConversationId("conv_7"));
}

// A provider-like model with a name, a provider, default settings and a session of its own; it
// answers through a function model so what reaches it can be read back.
class InnerModel final : public ModelAdapter {
 public:
  class Session final : public ModelRunSession {
   public:
    ModelTask<ModelResponseEventStream> request_stream_incremental(ModelCall) override {
      co_return std::unexpected(ModelError::transport("session"));
    }
  };

  FunctionModel answers = FunctionModel::from_blocking(
      [this](std::vector<ModelMessage>, std::optional<ModelSettings> settings, FunctionModelInfo info) {
        seen_settings = std::move(settings);
        seen_run_id = info.context.run_id;
        return ModelResult<ModelResponse>(ModelResponse::text("inner"));
      });
  std::optional<ModelSettings> seen_settings;
  std::optional<core::RunId> seen_run_id;

  std::string model_name() const override { return "inner-model"; }
  std::optional<std::string> provider_name() const override { return "acme"; }
  ModelProfile profile() const override { return ModelProfile::for_protocol(ProtocolFamily::open_ai_responses); }
  std::optional<ModelSettings> default_settings() const override {
    ModelSettings settings;
    settings.max_tokens = 100;
    return settings;
  }
  std::unique_ptr<ModelRunSession> start_run_session() const override { return std::make_unique<Session>(); }
  ModelTask<ModelResponse> request(ModelCall call) const override { return answers.request(std::move(call)); }
  ModelTask<ModelEvents> request_stream(ModelCall call) const override {
    return answers.request_stream(std::move(call));
  }
  ModelTask<ModelResponseEventStream> request_stream_incremental(ModelCall call) const override {
    return answers.request_stream_incremental(std::move(call));
  }
  ModelTask<usage::Usage> count_tokens(const std::vector<ModelMessage>&, const std::optional<ModelSettings>&,
                                       const ModelRequestParameters&) const override {
    usage::Usage usage;
    usage.input_tokens = 42;
    co_return usage;
  }
};

ModelProfile override_profile() {
  ModelProfile profile = ModelProfile::for_protocol(ProtocolFamily::anthropic_messages);
  profile.supports_image_output = true;
  return profile;
}

TEST(ProfileOverrideModelTest, ReportsTheOverrideWithTheInnerIdentity) {
  auto inner = std::make_shared<InnerModel>();
  ProfileOverrideModel wrapper(inner, override_profile());
  EXPECT_EQ(wrapper.profile(), override_profile());
  EXPECT_EQ(wrapper.model_name(), "inner-model");
  EXPECT_EQ(wrapper.provider_name(), "acme");
  EXPECT_EQ(wrapper.default_settings(), inner->default_settings());

  ModelSettings replaced;
  replaced.temperature = 0.1;
  ProfileOverrideModel with_defaults = std::move(wrapper).with_default_settings(replaced);
  EXPECT_EQ(with_defaults.default_settings(), replaced);
}

TEST(ProfileOverrideModelTest, RequestsReachTheInnerModelUnchanged) {
  auto inner = std::make_shared<InnerModel>();
  auto wrapper = ProfileOverrideModel(inner, override_profile()).with_default_settings(ModelSettings{});

  ModelSettings settings;
  settings.seed = 7;
  ModelRequestParameters params;
  params.output_mode = OutputMode::image;
  std::vector<ModelMessage> messages = {ModelMessage(ModelResponse::text("earlier"))};
  auto response = async::block_on(wrapper.request({messages, settings, params, request_context()}));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->text_output(), "inner");
  EXPECT_EQ(inner->seen_settings, settings);  // no defaults laid under, no profile applied
  EXPECT_EQ(inner->seen_run_id, core::RunId("run_7"));
  ASSERT_EQ(inner->answers.captured_messages().size(), 1u);
  EXPECT_EQ(inner->answers.captured_messages()[0], messages);
  EXPECT_EQ(inner->answers.captured_params()[0], params);

  auto final_response =
      async::block_on(wrapper.request_stream_final({messages, std::nullopt, params, request_context()}));
  ASSERT_TRUE(final_response.has_value());
  EXPECT_EQ(inner->seen_settings, std::nullopt);

  auto usage = async::block_on(wrapper.count_tokens(messages, std::nullopt, params));
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->input_tokens, 42u);
}

TEST(ProfileOverrideModelTest, RunSessionIsTheInnerModels) {
  auto inner = std::make_shared<InnerModel>();
  ProfileOverrideModel wrapper(inner, override_profile());
  auto session = wrapper.start_run_session();
  EXPECT_NE(dynamic_cast<InnerModel::Session*>(session.get()), nullptr);
}

}  // namespace
}  // namespace quorvantis::model
