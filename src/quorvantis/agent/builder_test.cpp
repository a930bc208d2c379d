#include "quorvantis/agent/builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "quorvantis/agent/capability_hooks.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/filters/compact_capability.hpp"
#include "quorvantis/filters/message.hpp"
#include "quorvantis/filters/named_filter.hpp"
#include "quorvantis/model/profile_override.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/runtime/run_loop.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"
#include "quorvantis/session/store/executor.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::agent {
namespace {

using runtime::test_support::ScriptedCapability;
using tools::test_support::call_of;
using tools::test_support::fake_tool;

// A test model reported with the given native-input flags.
struct ProfileFlags {
  bool vision = false;
  bool video = false;
  bool audio = false;
  bool documents = false;
  bool cache_key = false;
  model::ProtocolFamily family = model::ProtocolFamily::open_ai_responses;
};

std::shared_ptr<const model::ModelAdapter> flagged_model(ProfileFlags flags, std::vector<model::ModelResponse> responses = {}) {
  auto profile = model::ModelProfile::for_protocol(flags.family);
  profile.supports_image_input = flags.vision;
  profile.supports_video_input = flags.video;
  profile.supports_audio_input = flags.audio;
  profile.supports_document_input = flags.documents;
  profile.supports_prompt_cache_key = flags.cache_key;
  auto inner = std::make_shared<model::TestModel>(model::TestModel::with_responses(std::move(responses)));
  return std::make_shared<model::ProfileOverrideModel>(std::move(inner), std::move(profile));
}

std::vector<std::string> capability_ids(const runtime::Agent& agent) {
  std::vector<std::string> ids;
  for (const auto& capability : agent.capabilities) ids.push_back(capability->spec().id);
  return ids;
}

std::vector<std::string> with_prefix(std::vector<std::string> ids, std::vector<std::string> tail) {
  ids.insert(ids.end(), tail.begin(), tail.end());
  return ids;
}

const std::vector<std::string> kEveryAgentCapabilities = {
    "quorvantis.filter.geometry_media",
    "quorvantis.filter.reasoning_normalize",
    "quorvantis.filter.media_split",
    "quorvantis.filter.media_compress",
    "quorvantis.filter.media_preflight",
    "quorvantis.filter.media_upload",
    "quorvantis.filter.tool_args",
    "quorvantis.filter.handoff",
    "quorvantis.filter.auto_load_files",
    "quorvantis.filter.capability",
    "quorvantis.filter.bus_message",
    "quorvantis.filter.background_shell",
    "quorvantis.filter.compact",
    "quorvantis.filter.cold_start",
    "quorvantis.filter.environment_context",
    "quorvantis.filter.auto_load_files_after_compact",
    "quorvantis.filter.runtime_context",
    "quorvantis.filter.system_prompt",
    "quorvantis_agent::HostMediaCapabilityHook",
    "quorvantis_agent::ParentToolsCapabilityHook",
    "quorvantis.environment.context",
    "quorvantis.runtime.context",
};

TEST(AgentBuilder, CapabilitiesComeInAssemblyOrder) {
  EXPECT_EQ(capability_ids(AgentBuilder(flagged_model({})).build()), kEveryAgentCapabilities);

  auto log = runtime::test_support::new_log();
  auto bundle = std::make_shared<runtime::StaticCapabilityBundle>(
      runtime::StaticCapabilityBundle("bundle").with_hook(std::make_shared<ScriptedCapability>("bundle_hook", log)));
  bundles::SkillRegistry skills;
  auto agent = AgentBuilder(flagged_model({}))
                   .capability(std::make_shared<ScriptedCapability>("own_a", log))
                   .skills(skills)
                   .capability(std::make_shared<ScriptedCapability>("own_b", log))
                   .capability_bundle(bundle)
                   .build();
  EXPECT_EQ(capability_ids(agent), with_prefix(kEveryAgentCapabilities,
                                               {"own_a", "quorvantis.skills.discovery", "own_b", "bundle_hook"}));
  ASSERT_EQ(agent.toolsets.size(), 1u);
  EXPECT_EQ(agent.toolsets[0]->name(), "skills");

  // Only the uploader filter holds the uploader; it is there with or without one.
  const auto& upload = dynamic_cast<const filters::named::NamedFilterCapability&>(*agent.capabilities[5]);
  EXPECT_EQ(upload.name(), "media_upload");
  EXPECT_EQ(upload.media_uploader(), nullptr);
  EXPECT_TRUE(dynamic_cast<const filters::named::NamedFilterCapability&>(*agent.capabilities[8]).initial_auto_load());
}

// Answers every upload with one fixed reference.
class FixedUploader final : public filters::MediaUploader {
 public:
  boost::asio::awaitable<filters::MediaUploadResult> upload(filters::MediaUploadRequest) override {
    co_return model::ContentPart{model::ImageUrl{"https://uploads.example/fixed"}};
  }
};

TEST(AgentBuilder, OptionsSetWhatIsGivenAndLeaveTheRest) {
  model::ModelSettings earlier;
  earlier.max_tokens = 10;
  model::ModelSettings given;
  given.temperature = 0.5;
  context::ToolConfig tool_config;
  tool_config.enable_load_document = true;
  const auto uploader = std::make_shared<FixedUploader>();
  const auto agent = AgentBuilder(flagged_model({}))
                         .model_settings(earlier)
                         .tool_config(tool_config)
                         .options({.skills = bundles::SkillRegistry{}, .model_settings = given, .media_uploader = uploader})
                         .build();
  ASSERT_TRUE(agent.model_settings.has_value());
  EXPECT_EQ(agent.model_settings->temperature, 0.5);
  EXPECT_FALSE(agent.model_settings->max_tokens.has_value()) << "a value given replaces the earlier one whole";
  EXPECT_EQ(agent.tool_config, tool_config) << "one left empty keeps what was set before";
  EXPECT_EQ(capability_ids(agent), with_prefix(kEveryAgentCapabilities, {"quorvantis.skills.discovery"}));
  ASSERT_EQ(agent.toolsets.size(), 1u);
  EXPECT_EQ(agent.toolsets[0]->name(), "skills");
  const auto& upload = dynamic_cast<const filters::named::NamedFilterCapability&>(*agent.capabilities[5]);
  EXPECT_EQ(upload.media_uploader(), uploader);

  const auto plain = AgentBuilder(flagged_model({})).options({}).build();
  EXPECT_EQ(capability_ids(plain), kEveryAgentCapabilities);
  EXPECT_FALSE(plain.model_settings.has_value());
  EXPECT_FALSE(plain.tool_config.has_value());
  EXPECT_FALSE(plain.output_schema.has_value());
  EXPECT_TRUE(plain.toolsets.empty());
}

TEST(AgentBuilder, ModelCapabilitiesMergeIntoTheModelConfig) {
  using context::ModelCapability;
  context::ModelConfig windowed;
  windowed.context_window = 1000;
  context::ModelConfig listed;
  listed.capabilities = {ModelCapability::image_url};
  struct Case {
    std::string name;
    ProfileFlags flags;
    std::optional<context::ModelConfig> configured;
    std::optional<std::string> expected;
  };
  const std::string kDefaultVision =
      R"({"proactive_context_management_threshold":{"per_thousand":650},)"
      R"("compact_threshold":{"per_thousand":900},"cold_start_trim_seconds":3600,"stream_resume_on_error":false,)"
      R"("stream_resume_max_attempts":3,"max_images":20,"max_videos":1,)"
      R"("support_gif":true,"max_image_bytes":5242880,"max_image_dimension":8000,"split_large_images":true,)"
      R"("image_split_max_height":4096,"image_split_overlap":50,"capabilities":["vision"]})";
  const std::vector<Case> cases = {
      {"no flag, no config", {}, std::nullopt, std::nullopt},
      {"no flag keeps a config", {}, windowed, base::to_json_text(windowed)},
      {"one flag, no config", {.vision = true}, std::nullopt, kDefaultVision},
      {"empty capabilities get the set",
       {.vision = true, .video = true, .audio = true, .documents = true, .cache_key = true},
       windowed,
       std::nullopt},
      {"listed capabilities stay", {.vision = true, .documents = true}, listed, base::to_json_text(listed)},
  };
  for (const auto& c : cases) {
    auto builder = AgentBuilder(flagged_model(c.flags));
    if (c.configured) builder = std::move(builder).model_config(*c.configured);
    const auto config = std::move(builder).build().model_config;
    if (c.name == "empty capabilities get the set") {
      ASSERT_TRUE(config.has_value()) << c.name;
      EXPECT_EQ(config->context_window, 1000u) << c.name;
      EXPECT_EQ(config->capabilities,
                (std::set{ModelCapability::vision, ModelCapability::video_understanding,
                          ModelCapability::audio_understanding, ModelCapability::document_understanding,
                          ModelCapability::openai_prompt_cache_key}))
          << c.name;
      continue;
    }
    EXPECT_EQ(config ? std::optional(base::to_json_text(*config)) : std::nullopt, c.expected) << c.name;
  }
}

std::vector<model::ToolDefinition> definitions(const std::vector<std::string>& names) {
  std::vector<model::ToolDefinition> defs;
  for (const auto& name : names) {
    model::ToolDefinition def;
    def.name = name;
    defs.push_back(std::move(def));
  }
  return defs;
}

std::vector<std::string> names_of(std::span<const model::ToolDefinition> defs) {
  std::vector<std::string> names;
  for (const auto& def : defs) names.push_back(def.name);
  return names;
}

TEST(HostMediaCapabilityHook, HidesTheMediaToolsTheModelHasNoUseFor) {
  const std::vector<std::string> offered = {"view",          "load_media_url", "read_image", "read_video",
                                            "read_audio",    "Read_Image",     "read_images", "load_media_url_"};
  struct Case {
    std::string name;
    ProfileFlags flags;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"no media", {}, {"view", "read_image", "read_video", "read_audio", "Read_Image", "read_images", "load_media_url_"}},
      {"vision only",
       {.vision = true},
       {"view", "load_media_url", "read_video", "read_audio", "Read_Image", "read_images", "load_media_url_"}},
      {"document only", {.documents = true}, offered},
      {"every kind",
       {.vision = true, .video = true, .audio = true, .documents = true},
       {"view", "load_media_url", "Read_Image", "read_images", "load_media_url_"}},
  };
  for (const auto& c : cases) {
    const auto hook = HostMediaCapabilityHook::for_model(*flagged_model(c.flags));
    runtime::AgentRunState state;
    runtime::AgentContext context;
    auto prepared = async::block_on(hook.prepare_tools_with_context(state, context, definitions(offered)));
    ASSERT_TRUE(prepared.has_value()) << c.name;
    EXPECT_EQ(names_of(*prepared), c.kept) << c.name;
  }
}

TEST(HostMediaCapabilityHook, VideoSiteUrlsOnlyForTheGeminiFamily) {
  using F = model::ProtocolFamily;
  struct Case {
    ProfileFlags flags;
    bool youtube_url;
  };
  const std::vector<Case> cases = {
      {{.video = true, .family = F::gemini_generate_content}, true},
      {{.video = true, .family = F::open_ai_responses}, false},
      {{.vision = true, .family = F::gemini_generate_content}, false},
  };
  for (const auto& c : cases) {
    const auto hook = HostMediaCapabilityHook::for_model(*flagged_model(c.flags));
    EXPECT_EQ(hook.capabilities().youtube_url, c.youtube_url);
    EXPECT_EQ(hook.capabilities().model_id, std::optional<std::string>("test"));
  }
}

class NoUnderstanding final : public bundles::HostMediaUnderstandingClient {
 public:
  boost::asio::awaitable<std::expected<bundles::MediaUnderstandingResponse, std::string>> understand(
      bundles::MediaUnderstandingRequest) override {
    co_return std::unexpected(std::string("unused"));
  }
};

// What each tool call found in its dependency store.
struct CallFindings {
  std::shared_ptr<bundles::HostMediaCapabilities> media;
  std::shared_ptr<subagent::SubagentParentTools> parent_tools;
  std::shared_ptr<bundles::HostMediaUnderstandingClientHandle> client;
};

struct FindingsLog {
  std::mutex mutex;
  std::map<std::string, CallFindings> by_tool;

  std::shared_ptr<tools::test_support::FakeTool> tool(std::string name) {
    auto tool = fake_tool(name);
    tool->handler_ = [this, name](tools::ToolContext context, base::Json) -> asio::awaitable<tools::ToolOutcome> {
      std::lock_guard lock(mutex);
      by_tool[name] = {context.dependencies.get<bundles::HostMediaCapabilities>(),
                       context.dependencies.get<subagent::SubagentParentTools>(),
                       context.dependencies.get<bundles::HostMediaUnderstandingClientHandle>()};
      co_return tools::ToolResult(base::Json("ok"));
    };
    return tool;
  }
};

TEST(AgentBuilder, EveryToolCallFindsTheHookDependencies) {
  FindingsLog log;
  auto strict = log.tool("strict");
  strict->metadata_["quorvantis_tool_dependencies"] =
      tools::ToolDependencyRequirements{.profile = tools::ToolDependencyProfile::strict, .host_capabilities = {},
                                       .context_capabilities = {}}
          .to_metadata_value();
  auto model = flagged_model({.vision = true},
                             {runtime::test_support::calling({call_of("c1", "direct"), call_of("c2", "from_toolset"),
                                                              call_of("c3", "strict")}),
                              model::ModelResponse::text("done")});
  const auto agent = AgentBuilder(model)
                         .tool(log.tool("direct"))
                         .toolset(tools::test_support::toolset("set", std::nullopt, {log.tool("from_toolset"), strict}))
                         .build();
  auto context = agent.new_context();
  const auto client = std::make_shared<NoUnderstanding>();
  context.dependencies.insert(bundles::HostMediaUnderstandingClientHandle{client});

  const auto result =
      async::block_on(runtime::run_to_end(agent, runtime::AgentInput::text("go"), context, nullptr));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->output, "done");

  ASSERT_EQ(log.by_tool.size(), 3u);
  const auto& shared = log.by_tool["direct"].parent_tools;
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->tools->names(), (std::vector<std::string>{"direct", "from_toolset", "strict"}));
  for (const auto& [name, found] : log.by_tool) {
    ASSERT_NE(found.media, nullptr) << name;
    EXPECT_TRUE(found.media->image) << name;
    EXPECT_FALSE(found.media->document) << name;
    ASSERT_NE(found.parent_tools, nullptr) << name;
    EXPECT_EQ(found.parent_tools->tools, shared->tools) << name << ": one registry, shared";
    ASSERT_NE(found.client, nullptr) << name;
    EXPECT_EQ(found.client->client, client) << name;
  }
}

TEST(AgentBuilder, SummaryRequestListsTheParentTools) {
  // Every mode's delegation tools, beside the direct and the toolset tools; the registry lists by name.
  const std::vector<std::pair<SubagentDelegationMode, std::vector<std::string>>> cases = {
      {SubagentDelegationMode::blocking, {"delegate", "direct", "from_toolset", "subagent_info"}},
      {SubagentDelegationMode::async,
       {"cancel_subagent", "delegate", "direct", "from_toolset", "steer_subagent", "subagent_info", "wait_subagent"}},
      {SubagentDelegationMode::blocking_and_async,
       {"cancel_subagent", "delegate", "direct", "from_toolset", "spawn_delegate", "steer_subagent", "subagent_info",
        "wait_subagent"}},
  };
  for (const auto& [mode, expected] : cases) {
    const auto label = subagent_delegation_mode_name(mode);
    auto model = flagged_model({}, {model::ModelResponse::text("## summary")});
    model::ModelRequestParameters params;
    params.tools = definitions({"listed_by_caller"});
    const auto agent = AgentBuilder(model)
                           .request_params(params)
                           .subagent_delegation_mode(mode)
                           .tool(fake_tool("direct"))
                           .toolset(tools::test_support::toolset("set", std::nullopt, {fake_tool("from_toolset")}))
                           .subagent(subagent::SubagentConfig("child", std::make_shared<const runtime::Agent>(model)))
                           .build();
    EXPECT_EQ(names_of(agent.request_params.tools.get()), std::vector<std::string>{"listed_by_caller"}) << label;

    // A background mode's capability comes first, so the compaction filter is found by its id.
    const auto ids = capability_ids(agent);
    const auto compact_at = std::ranges::find(ids, "quorvantis.filter.compact");
    ASSERT_NE(compact_at, ids.end()) << label;
    const auto& compact = dynamic_cast<const filters::compact::CacheFriendlyCompactCapability&>(
        *agent.capabilities[static_cast<std::size_t>(compact_at - ids.begin())]);
    runtime::AgentRunState run;
    run.run_id = core::RunId("run-1");
    runtime::AgentContext context;
    context.model_config.context_window = 100;
    std::vector<model::ModelMessage> history;
    model::ModelRequest request;
    request.parts.push_back(filters::message::text_user_part("question"));
    history.emplace_back(std::move(request));
    auto answer = model::ModelResponse::text("answer");
    answer.usage.total_tokens = 95;
    history.emplace_back(std::move(answer));
    ASSERT_TRUE(async::block_on(compact.prepare_model_messages_with_context(run, context, history)).has_value())
        << label;

    const auto& inner = dynamic_cast<const model::ProfileOverrideModel&>(*model).inner();
    const auto captured = dynamic_cast<const model::TestModel&>(*inner).captured_params();
    ASSERT_EQ(captured.size(), 1u) << label;
    EXPECT_EQ(names_of(captured[0].tools.get()), expected) << label;
  }
}

TEST(AgentBuilder, AppHoldsTheResolvedSubagentsInOrder) {
  auto log = runtime::test_support::new_log();
  const auto child = std::make_shared<const runtime::Agent>(flagged_model({}));
  auto builder = AgentBuilder(flagged_model({})).capability(std::make_shared<ScriptedCapability>("parent_hook", log));
  for (const auto* name : {"first", "second", "third"}) {
    auto config = subagent::SubagentConfig(name, child)
                      .with_capability_inheritance(subagent::SubagentCapabilityInheritancePolicy{.denied_capabilities = {}, .inherit_hooks = true});
    builder = std::move(builder).subagent(std::move(config));
  }
  const auto app = std::move(builder).build_app();
  ASSERT_EQ(app.subagents().subagents.size(), 3u);
  const std::vector<std::string> expected = {"first", "second", "third"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& config = app.subagents().subagents[i];
    EXPECT_EQ(config.name, expected[i]);
    ASSERT_EQ(config.inherited_hooks.size(), 1u) << config.name;
    EXPECT_EQ(config.inherited_hooks[0]->spec().id, "parent_hook");
  }
  EXPECT_TRUE(AgentBuilder(flagged_model({})).build_app().subagents().subagents.empty());
}

TEST(AgentApp, SessionsKeepTheContextAndTheExecutorsMark) {
  const auto app = AgentBuilder(flagged_model({})).build_app();
  auto context = app.agent().new_context();
  context.session_id = core::SessionId("session_kept");
  const auto session = app.session_with_context(context);
  EXPECT_EQ(session.context().session_id, core::SessionId("session_kept"));
  EXPECT_FALSE(session.durable_hitl_preparation());
  EXPECT_FALSE(app.agent().executor->requires_durable_hitl_preparation());

  auto store = storage::SqliteSessionStore::in_memory();
  ASSERT_TRUE(store.has_value());
  auto executor = std::make_shared<session::SessionStoreExecutor>(
      core::SessionId("session_kept"), std::nullopt, std::make_shared<storage::SqliteSessionStore>(std::move(*store)));
  const auto durable = AgentBuilder(flagged_model({})).executor(executor).build_app();
  EXPECT_EQ(durable.agent().executor, executor);
  EXPECT_TRUE(durable.session_with_context(context).durable_hitl_preparation());
  EXPECT_TRUE(AgentSession(durable.agent()).durable_hitl_preparation());
}

TEST(AgentBuilder, EmptyApprovalNameIsRefused) {
  // Direct tools are gated with no toolset name, so "" would have gated every one of them.
  const auto refused = AgentBuilder(flagged_model({})).tool(fake_tool("direct")).approval_required_tool("");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AgentBuilderError::empty_approval_tool_name());
  EXPECT_EQ(refused.error().display(), "approval-required tool names must not be empty");
  // A name of one space is a name like any other.
  EXPECT_TRUE(AgentBuilder(flagged_model({})).approval_required_tool(" ").has_value());
}

TEST(AgentBuilder, OneOutputFormAtATime) {
  for (const auto& [schema, policy] : {std::pair{false, false}, {true, false}, {false, true}}) {
    EXPECT_TRUE(one_output_form(schema, policy).has_value()) << schema << policy;
  }
  const auto both = one_output_form(true, true);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error(), AgentBuilderError::both_output_forms());
  EXPECT_EQ(both.error().display(), "pass output_schema or output_policy, not both");
}

TEST(AgentBuilder, ApprovalListCoversDirectAndToolsetTools) {
  struct Case {
    std::string name;
    std::string listed;
    std::string called;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"direct tool by name", "direct", "direct", true},
      {"direct tool by its bundle", "files", "direct", true},
      {"every tool", "*", "direct", true},
      {"toolset tool by name", "from_toolset", "from_toolset", true},
      {"toolset tool by its toolset", "set", "from_toolset", true},
      {"another name", "other", "direct", false},
      {"a toolset's name leaves direct tools alone", "set", "direct", false},
  };
  for (const auto& c : cases) {
    bool ran = false;
    const auto handler = [&ran](tools::ToolContext, base::Json) -> asio::awaitable<tools::ToolOutcome> {
      ran = true;
      co_return tools::ToolResult(base::Json("ok"));
    };
    auto direct = fake_tool("direct");
    direct->metadata_["bundle"] = "files";
    direct->handler_ = handler;
    auto in_set = fake_tool("from_toolset");
    in_set->handler_ = handler;
    auto model = flagged_model(
        {}, {runtime::test_support::calling({call_of("c1", c.called)}), model::ModelResponse::text("done")});
    const auto agent = AgentBuilder(model)
                           .tool(direct)
                           .toolset(tools::test_support::toolset("set", std::nullopt, {in_set}))
                           .approval_required_tool(c.listed)
                           .value()
                           .build();
    auto context = agent.new_context();
    const auto result =
        async::block_on(runtime::run_to_end(agent, runtime::AgentInput::text("go"), context, nullptr));
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    EXPECT_EQ(result->state.status == core::RunLifecycle::waiting, c.waits) << c.name;
    EXPECT_EQ(result->state.pending_approval_tool_returns.size(), c.waits ? 1u : 0u) << c.name;
    EXPECT_EQ(ran, !c.waits) << c.name;
  }
}

}  // namespace
}  // namespace quorvantis::agent
