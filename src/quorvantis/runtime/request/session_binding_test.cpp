#include "quorvantis/runtime/request/session_binding.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/record.hpp"
#include "quorvantis/model/settings_merge.hpp"
#include "quorvantis/runtime/definition/agent.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"

namespace quorvantis::runtime {
namespace {

using model::ProtocolFamily;
using test_support::ProfiledModel;

struct BindingCase {
  std::optional<std::string> provider;
  ProtocolFamily family;
  bool affinity = false;
  bool session = true;
  bool cache_capability = false;
  base::Json gateway_flag = nullptr;
};

context::AgentContext context_for(const BindingCase& setup) {
  context::AgentContext context;
  if (setup.session) context.set_session_id(core::SessionId("session_1"));
  context.run_id = core::RunId("run_1");
  if (setup.cache_capability) {
    context.model_config.capabilities.insert(context::ModelCapability::openai_prompt_cache_key);
  }
  if (!setup.gateway_flag.is_null()) context.metadata["quorvantis.gateway_session_affinity"] = setup.gateway_flag;
  return context;
}

std::string settings_text(const std::optional<model::ModelSettings>& settings) {
  return settings ? base::to_json(*settings).dump() : "none";
}

TEST(SessionBinding, EffectiveSettingsMatrix) {
  const auto routing = model::canonical_codex_routing_id("session_1");
  struct Case {
    const char* name;
    BindingCase setup;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no session", {"openai", ProtocolFamily::open_ai_responses, true, false, true}, "none"},
      {"responses without affinity", {"openai", ProtocolFamily::open_ai_responses, false, true, true}, "none"},
      {"responses with affinity and the cache capability",
       {"openai", ProtocolFamily::open_ai_responses, true, true, true},
       R"({"extra_headers":{"x-session-id":"session_1"},"provider_settings":{"gateway":{"x_session_id":"session_1"},)"
       R"("openai_responses":{"prompt_cache_key":"session_1"}}})"},
      {"affinity from the context flag, no capability",
       {"openai", ProtocolFamily::open_ai_responses, false, true, false, true},
       R"({"extra_headers":{"x-session-id":"session_1"},"provider_settings":{"gateway":{"x_session_id":"session_1"}}})"},
      {"flag as a string binds nothing", {"openai", ProtocolFamily::open_ai_responses, false, true, true, "true"},
       "none"},
      {"codex without the capability", {"codex", ProtocolFamily::open_ai_responses},
       R"({"provider_settings":{"codex":{"session_id":")" + routing + R"(","thread_id":"run_1"}}})"},
      {"codex with the capability", {"codex", ProtocolFamily::open_ai_responses, false, true, true},
       R"({"provider_settings":{"codex":{"session_id":")" + routing +
           R"(","thread_id":"run_1"},"openai_responses":{"prompt_cache_key":")" + routing + R"("}}})"},
      {"gemini with the flag", {"google", ProtocolFamily::gemini_generate_content, false, true, false, true},
       R"({"provider_settings":{"gateway":{"x_session_id":"session_1"}}})"},
      {"bedrock without the flag", {"aws", ProtocolFamily::bedrock_converse}, "none"},
      {"anthropic with the flag", {"anthropic", ProtocolFamily::anthropic_messages, true, true, true, true}, "none"},
  };
  for (const auto& c : cases) {
    const Agent agent(std::make_shared<ProfiledModel>(c.setup.provider, c.setup.family, c.setup.affinity));
    EXPECT_EQ(settings_text(effective_settings(agent, context_for(c.setup))), c.expected) << c.name;
  }
}

TEST(SessionBinding, BindingWinsOverEveryLayer) {
  model::ModelSettings defaults;
  defaults.max_tokens = 100;
  defaults.temperature = 0.1;
  model::ModelSettings own;
  own.temperature = 0.7;
  own.provider_settings.openai_responses.emplace().prompt_cache_key = "agent-key";
  own.extra_headers["X-Session-ID"] = "agent";
  own.extra_body = {{"prompt_cache_key", "agent-key"}, {"keep", 1}};
  const BindingCase setup{"openai", ProtocolFamily::open_ai_responses, true, true, true};
  const auto agent =
      Agent(std::make_shared<ProfiledModel>(setup.provider, setup.family, true, defaults)).with_model_settings(own);
  const auto settings = effective_settings(agent, context_for(setup));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->max_tokens, 100u);
  EXPECT_EQ(settings->temperature, 0.7);
  EXPECT_EQ(settings->provider_settings.openai_responses->prompt_cache_key, "session_1");
  EXPECT_EQ(settings->extra_headers, (model::HeaderMap{{"x-session-id", "session_1"}}));
  EXPECT_EQ(settings->extra_body, (base::Json{{"keep", 1}}));

  // Without a session: exactly the merge of the model's defaults and the agent's settings.
  auto unbound = context_for(setup);
  unbound.session_id.reset();
  EXPECT_EQ(effective_settings(agent, unbound), defaults.merge(own));
  const Agent plain(std::make_shared<ProfiledModel>("openai", ProtocolFamily::open_ai_chat_completions));
  EXPECT_EQ(effective_settings(std::move(Agent(plain)).with_model_settings(own), unbound), own);
}

TEST(SessionBinding, RequestParams) {
  const BindingCase setup{"openai", ProtocolFamily::open_ai_responses, true, true, true};
  const Agent agent(std::make_shared<ProfiledModel>(setup.provider, setup.family, true));
  model::ModelRequestParameters params;
  params.http.headers = {{"X-SESSION-ID", "old"}, {"other", "1"}};
  params.http.extra_body = {{"prompt_cache_key", "old"}, {"x", 1}};
  normalize_session_bound_request_params(agent, context_for(setup), params);
  EXPECT_EQ(params.http.headers, (model::HeaderMap{{"other", "1"}, {"x-session-id", "session_1"}}));
  EXPECT_EQ(params.http.extra_body, (base::Json{{"x", 1}}));
  EXPECT_EQ(base::Json(params.extra_body).dump(), R"({"prompt_cache_key":"session_1"})");
  EXPECT_EQ(base::Json(params.metadata).dump(), R"({"quorvantis.openai.session_bound_prompt_cache":true})");

  model::ModelRequestParameters untouched;
  auto unbound = context_for(setup);
  unbound.session_id.reset();
  normalize_session_bound_request_params(agent, unbound, untouched);
  EXPECT_EQ(untouched, model::ModelRequestParameters{});
}

}  // namespace
}  // namespace quorvantis::runtime
