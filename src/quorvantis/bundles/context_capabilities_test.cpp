#include "quorvantis/bundles/context_capabilities.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"
#include "quorvantis/model/instructions.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;
using environment::EnvironmentError;
using environment::testing::ScriptedEnvironmentProvider;
using Messages = std::vector<model::ModelMessage>;
using Parts = std::vector<model::ModelRequestPart>;

model::ModelRequestPart user(std::string text) {
  model::UserPromptPart prompt;
  prompt.content.emplace_back(model::TextContent{std::move(text)});
  return prompt;
}
model::ModelRequestPart marked_user(std::string text, std::string_view origin) {
  auto part = user(std::move(text));
  std::get<model::UserPromptPart>(part).metadata.emplace(std::string(model::kContextOriginKey), std::string(origin));
  return part;
}
model::ModelRequestPart system(std::string text) { return model::SystemPromptPart{std::move(text)}; }
model::ModelRequestPart tool_return(std::string id) {
  model::ToolReturnPart part;
  part.tool_call_id = std::move(id);
  part.name = "view";
  part.content = "ok";
  return part;
}
model::ModelRequestPart retry(std::string text) { return model::RetryPromptPart{std::move(text)}; }

model::ModelMessage request(Parts parts, base::JsonObject metadata = {}) {
  model::ModelRequest made;
  made.parts = std::move(parts);
  made.metadata = std::move(metadata);
  return made;
}
model::ModelMessage response() { return model::ModelResponse::text("done"); }

// One line per message: "request: a, b" or "response"; a part is its text, tagged with its origin
// ("R-" for a runtime block) and "tr:" for a tool return.
std::string describe(std::span<const model::ModelMessage> messages) {
  std::string out;
  for (const auto& message : messages) {
    const auto* made = std::get_if<model::ModelRequest>(&message);
    if (!made) {
      out += "response\n";
      continue;
    }
    out += "request:";
    for (const auto& part : made->parts) {
      out += ' ';
      if (const auto* prompt = std::get_if<model::UserPromptPart>(&part)) {
        const auto origin = model::instructions::context_origin_metadata(prompt->metadata);
        if (origin) out += std::string(*origin) + "=";
        out += std::get<model::TextContent>(prompt->content.front()).text;
      } else if (const auto* sys = std::get_if<model::SystemPromptPart>(&part)) {
        out += "sys:" + sys->text;
      } else if (const auto* ret = std::get_if<model::ToolReturnPart>(&part)) {
        out += "tr:" + ret->tool_call_id;
      } else if (const auto* again = std::get_if<model::RetryPromptPart>(&part)) {
        out += "retry:" + again->text;
      }
    }
    out += '\n';
  }
  return out;
}

std::optional<std::string> flag_renderer(const context::AgentContext&, bool reminders) {
  return reminders ? "R+" : "R-";
}
std::optional<std::string> silent_renderer(const context::AgentContext&, bool) { return std::nullopt; }

runtime::CapabilityResult<model::MessageHistory> run_runtime_hook(const RuntimeContextCapability& capability,
                                                                  context::AgentContext& context,
                                                                  model::MessageHistory messages) {
  context::AgentRunState state;
  return async::block_on(capability.prepare_provider_messages_with_context(state, context, std::move(messages)));
}

runtime::CapabilityResult<model::MessageHistory> run_environment_hook(context::AgentContext& context,
                                                                      model::MessageHistory messages) {
  context::AgentRunState state;
  return async::block_on(
      EnvironmentContextCapability{}.prepare_model_messages_with_context(state, context, std::move(messages)));
}

constexpr std::string_view kRuntime = "runtime_context";
constexpr std::string_view kEnvironment = "environment_context";

struct RuntimeHookCase {
  std::string name;
  Messages messages;
  bool restored;
  std::string expected;
  RuntimeContextRenderer render = flag_renderer;
};

TEST(RuntimeContextCapability, HookTable) {
  const base::JsonObject keep_compact{{"keep", "compact"}};
  const base::JsonObject legacy_handoff{{"ya_keep", "handoff"}};
  const base::JsonObject keep_other{{"keep", "other"}, {"ya_keep", "compact"}};
  const std::vector<RuntimeHookCase> cases = {
      {"earlier blocks leave, one lands in the latest request",
       {request({marked_user("old", kRuntime), user("a")}), response(),
        request({user("b"), marked_user("filter", kRuntime), marked_user("env", kEnvironment)})},
       false,
       "request: a\nresponse\nrequest: runtime_context=R+ b environment_context=env\n"},
      {"after tool returns and the system prompt, before the user prompt",
       {request({user("a")}), response(), request({tool_return("t1"), system("s"), user("b")})},
       false,
       "request: a\nresponse\nrequest: tr:t1 sys:s runtime_context=R- b\n"},
      {"tool-return media counts as a tool result",
       {request({marked_user("img", "tool_return_media"), system("s"), user("b")})},
       false,
       "request: tool_return_media=img sys:s runtime_context=R+ b\n"},
      {"retry prompt continues a tool turn",
       {request({retry("again"), user("b")})},
       false,
       "request: retry:again runtime_context=R- b\n"},
      {"restored history gives the reminders on a tool turn",
       {request({tool_return("t1")})},
       true,
       "request: tr:t1 runtime_context=R+\n"},
      {"keep compact appends last",
       {request({system("s"), user("a"), user("b")}, keep_compact)},
       false,
       "request: sys:s a b runtime_context=R+\n"},
      {"legacy keep read when keep is absent",
       {request({system("s"), user("a")}, legacy_handoff)},
       false,
       "request: sys:s a runtime_context=R+\n"},
      {"another keep value gives the standard position",
       {request({system("s"), user("a")}, keep_other)},
       false,
       "request: sys:s runtime_context=R+ a\n"},
      {"only responses: nothing inserted", {response(), response()}, false, "response\nresponse\n"},
      {"nothing rendered: only the removals",
       {request({marked_user("old", kRuntime), user("a")}), response(), request({user("b"), marked_user("x", kRuntime)})},
       false,
       "request: a\nresponse\nrequest: b\n",
       silent_renderer},
  };
  for (const auto& c : cases) {
    context::AgentContext context;
    context.context_restored = c.restored;
    const auto result = run_runtime_hook(RuntimeContextCapability(c.render), context, c.messages);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(describe(*result), c.expected) << c.name;
  }
}

TEST(RuntimeContextCapability, InsertedPartCarriesTheGoldenBlockAndMetadata) {
  auto clock = std::make_shared<base::ManualClock>(*base::parse_rfc3339("2026-01-02T03:04:05Z"));
  context::AgentContext context(core::AgentId("main"), clock);
  clock->advance(std::chrono::milliseconds(1500));
  context.tool_state.tasks.create("Write the parser", "details");

  const std::string tasks_plain =
      "  <active-tasks>\n"
      "    <task id=\"1\" status=\"pending\">Write the parser</task>\n"
      "  </active-tasks>\n";
  const std::string tasks_hinted =
      "  <active-tasks hint=\"Update status with task_update tool\">\n"
      "    <task id=\"1\" status=\"pending\">\n"
      "      <subject>Write the parser</subject>\n"
      "    </task>\n"
      "  </active-tasks>\n";
  const auto golden = [](const std::string& tasks) {
    return "<runtime-context>\n"
           "  <agent-id>main</agent-id>\n"
           "  <current-time>2026-01-02T03:04:06.500+00:00</current-time>\n"
           "  <elapsed-time>1.5s</elapsed-time>\n" +
           tasks + "</runtime-context>";
  };
  for (const auto& [name, messages, expected] : std::vector<std::tuple<std::string, Messages, std::string>>{
           {"new user turn", {request({user("a")})}, golden(tasks_hinted)},
           {"tool-result continuation", {request({tool_return("t1")})}, golden(tasks_plain)},
       }) {
    const auto result = run_runtime_hook(RuntimeContextCapability{}, context, messages);
    ASSERT_TRUE(result.has_value()) << name;
    const auto& parts = std::get<model::ModelRequest>(result->back()).parts;
    const auto found = std::find_if(parts.begin(), parts.end(), [](const auto& part) {
      const auto* prompt = std::get_if<model::UserPromptPart>(&part);
      return prompt && prompt->metadata.contains("quorvantis_context_origin");
    });
    ASSERT_NE(found, parts.end()) << name;
    const auto& prompt = std::get<model::UserPromptPart>(*found);
    ASSERT_EQ(prompt.content.size(), 1u) << name;
    EXPECT_EQ(std::get<model::TextContent>(prompt.content.front()).text, expected) << name;
    EXPECT_EQ(Json(prompt.metadata).dump(),
              R"({"quorvantis_context_origin":"runtime_context","quorvantis_context_type":"runtime"})")
        << name;
  }
}

std::shared_ptr<ScriptedEnvironmentProvider> scripted_context(std::optional<std::optional<std::string>> block) {
  return std::make_shared<ScriptedEnvironmentProvider>("scripted", ScriptedEnvironmentProvider::Script{.context = block});
}

struct EnvironmentHookCase {
  std::string name;
  Messages messages;
  bool restored;
  std::optional<std::optional<std::string>> block;
  std::string expected;
  int renders;
  bool attached = true;
};

TEST(EnvironmentContextCapability, HookTable) {
  const std::vector<EnvironmentHookCase> cases = {
      {"first turn inserts the block", {request({system("s"), user("hi")})}, false, "ENV",
       "request: sys:s environment_context=ENV hi\n", 1},
      {"tool-result turn without a restore changes nothing",
       {request({system("s"), marked_user("ENV", kEnvironment), user("hi")}), response(), request({tool_return("t1")})},
       false, "NEW", "request: sys:s environment_context=ENV hi\nresponse\nrequest: tr:t1\n", 0},
      {"a new user turn keeps the block already in the history",
       {request({marked_user("ENV", kEnvironment), user("hi")}), response(), request({user("next")})}, false, "NEW",
       "request: environment_context=ENV hi\nresponse\nrequest: next\n", 0},
      {"after a compaction a fresh block replaces the latest copy",
       {request({marked_user("ENV", kEnvironment), user("hi")}), response(),
        request({tool_return("t1"), marked_user("STALE", kEnvironment)})},
       true, "NEW",
       "request: environment_context=ENV hi\nresponse\nrequest: tr:t1 environment_context=NEW\n", 1},
      {"white space only inserts nothing", {request({user("hi")})}, false, " \n\t", "request: hi\n", 1},
      {"a provider without a block inserts nothing", {request({user("hi")})}, false, std::optional<std::string>{},
       "request: hi\n", 1},
      {"no environment attached", {request({user("hi")})}, false, "ENV", "request: hi\n", 0, false},
      {"only responses", {response()}, false, "ENV", "response\n", 1},
  };
  for (const auto& c : cases) {
    context::AgentContext context;
    context.context_restored = c.restored;
    const auto provider = scripted_context(c.block);
    if (c.attached) attach_environment(context, provider);
    const auto result = run_environment_hook(context, c.messages);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(describe(*result), c.expected) << c.name;
    EXPECT_EQ(provider->calls("render_environment_context"), c.renders) << c.name;
  }
}

TEST(EnvironmentContextCapability, InsertedPartMetadataIsGolden) {
  context::AgentContext context;
  attach_environment(context, scripted_context("ENV"));
  const auto result = run_environment_hook(context, {request({user("hi")})});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(base::to_json(std::get<model::ModelRequest>(result->front())).dump(),
            R"({"parts":[{"content":[{"kind":"text","text":"ENV"}],"kind":"user_prompt",)"
            R"("metadata":{"quorvantis_context_origin":"environment_context","quorvantis_context_type":"environment"}},)"
            R"({"content":[{"kind":"text","text":"hi"}],"kind":"user_prompt"}]})");
}

TEST(EnvironmentContextCapability, RenderErrorFailsTheHook) {
  context::AgentContext context;
  const auto provider = scripted_context("ENV");
  provider->script.errors.emplace("render_environment_context", EnvironmentError::provider_failed("disk gone"));
  attach_environment(context, provider);
  const auto result = run_environment_hook(context, {request({user("hi")})});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), runtime::CapabilityError::Kind::failed);
  EXPECT_EQ(result.error().message(), "environment provider failed: disk gone");
}

TEST(EnvironmentContextCapability, LocalProviderBlockIsInsertedAsRendered) {
  base::testing::ScratchDir workspace("environment-context");
  auto created = environment::LocalEnvironmentProvider::create(workspace.path());
  ASSERT_TRUE(created.has_value()) << created.error().display();
  const auto provider = std::make_shared<environment::LocalEnvironmentProvider>(std::move(*created));
  const auto own = async::block_on(provider->render_environment_context());
  ASSERT_TRUE(own.has_value() && own->has_value());

  context::AgentContext context;
  attach_environment(context, provider);
  const auto result = run_environment_hook(context, {request({user("hi")})});
  ASSERT_TRUE(result.has_value());
  const auto& first = std::get<model::UserPromptPart>(std::get<model::ModelRequest>(result->front()).parts.front());
  EXPECT_EQ(std::get<model::TextContent>(first.content.front()).text, **own);
}

// The image bytes of the history stay where they are: the hooks move the list through, never copy it.
TEST(ContextCapabilities, HooksKeepMediaInPlace) {
  const auto image_history = [] {
    model::UserPromptPart prompt;
    prompt.content.emplace_back(model::BinaryContent{std::vector<std::uint8_t>(4096, 7), "image/png"});
    Messages messages{request({user("a"), marked_user("old", kRuntime)}), response(), request({std::move(prompt)})};
    return messages;
  };
  const auto image_bytes = [](std::span<const model::ModelMessage> messages) {
    const auto& prompt = std::get<model::UserPromptPart>(std::get<model::ModelRequest>(messages.back()).parts.back());
    return std::get<model::BinaryContent>(prompt.content.front()).data.data();
  };
  context::AgentContext context;
  attach_environment(context, scripted_context("ENV"));

  model::MessageHistory messages = image_history();
  const auto* before = image_bytes(messages);
  messages = run_runtime_hook(RuntimeContextCapability(flag_renderer), context, std::move(messages)).value();
  EXPECT_EQ(image_bytes(messages), before);
  messages = run_environment_hook(context, std::move(messages)).value();
  EXPECT_EQ(image_bytes(messages), before);
  EXPECT_EQ(describe(Messages{messages.front()}), "request: a\n");
  EXPECT_EQ(std::get<model::ModelRequest>(messages.back()).parts.size(), 3u);
}

TEST(ContextCapabilities, SpecsAreGolden) {
  const auto runtime_spec = RuntimeContextCapability{}.spec();
  EXPECT_EQ(runtime_spec.id, "quorvantis.runtime.context");
  EXPECT_EQ(runtime_spec.description, "Injects SDK AgentContext runtime context into the current provider request.");
  EXPECT_EQ(runtime_spec.ordering, runtime::CapabilityOrdering{});

  const auto environment_spec = EnvironmentContextCapability{}.spec();
  EXPECT_EQ(environment_spec.id, "quorvantis.environment.context");
  EXPECT_EQ(environment_spec.description,
            "Injects provider-supplied environment context into the initial model request.");
  EXPECT_EQ(environment_spec.ordering,
            (runtime::CapabilityOrdering{.after = {}, .before = {"quorvantis.runtime.context"}}));
}

TEST(ContextCapabilities, OtherHooksPassTheListThrough) {
  context::AgentContext context;
  attach_environment(context, scripted_context("ENV"));
  context::AgentRunState state;
  const Messages messages{request({user("hi")})};
  EXPECT_EQ(async::block_on(RuntimeContextCapability{}.prepare_model_messages_with_context(state, context, messages)),
            messages);
  EXPECT_EQ(async::block_on(EnvironmentContextCapability{}.prepare_provider_messages_with_context(state, context,
                                                                                                   messages)),
            messages);
}

}  // namespace
}  // namespace quorvantis::bundles
