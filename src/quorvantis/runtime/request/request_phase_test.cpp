#include "quorvantis/runtime/request/request_phase.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/runtime/request/steering.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"

namespace quorvantis::runtime {
namespace {

using test_support::ProfiledModel;

class TextInstruction final : public DynamicInstruction {
 public:
  TextInstruction(std::string text, std::shared_ptr<int> calls, bool fails = false)
      : text_(std::move(text)), calls_(std::move(calls)), fails_(fails) {}
  asio::awaitable<std::expected<std::string, std::string>> instruction(const context::AgentRunState&) const override {
    ++*calls_;
    if (fails_) co_return std::unexpected("no " + text_);
    co_return text_;
  }

 private:
  std::string text_;
  std::shared_ptr<int> calls_;
  bool fails_;
};

// One word per part: the instruction's text, "user", "retry:<text>", "return:<id>", "media:<id>".
std::string layout(const model::ModelRequest& request) {
  std::string out;
  for (const auto& part : request.parts) {
    if (!out.empty()) out += " ";
    if (const auto* i = std::get_if<model::InstructionPart>(&part)) out += i->text.empty() ? "''" : i->text;
    if (std::holds_alternative<model::UserPromptPart>(part)) {
      const auto& prompt = std::get<model::UserPromptPart>(part);
      out += prompt.metadata.empty() ? "user" : "media:" + prompt.metadata.at("tool_call_id").get<std::string>();
    }
    if (const auto* r = std::get_if<model::RetryPromptPart>(&part)) out += "retry:" + r->text;
    if (const auto* r = std::get_if<model::ToolReturnPart>(&part)) out += "return:" + r->tool_call_id;
  }
  return out;
}

model::ToolReturnPart tool_return(std::string id, bool with_media) {
  model::ToolReturnPart part;
  part.tool_call_id = std::move(id);
  part.name = "shot";
  if (with_media) {
    part.private_metadata["quorvantis_tool_return_content_parts"] =
        base::Json::array({{{"kind", "image_url"}, {"url", "u"}}});
  }
  return part;
}

struct RequestFixture {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  Agent agent = Agent(std::make_shared<ProfiledModel>("p", model::ProtocolFamily::open_ai_chat_completions))
                    .with_dynamic_instruction(std::make_shared<TextInstruction>("D1", calls))
                    .with_dynamic_instruction(std::make_shared<TextInstruction>("D2", calls));
  context::AgentRunState state;
  context::AgentContext context;
  core::RunId run_id{"run_1"};
  core::ConversationId conversation_id{"conv_1"};

  RequestFixture() { agent.instructions = {"S1", "S2"}; }

  AgentResult<PreparedTurnRequest> run(std::string_view prompt, bool user_prompt) {
    return async::block_on(prepare_request_phase(agent, agent.resolve_order(), state, context, {prompt, {}, user_prompt, run_id, conversation_id}));
  }
};

TEST(RequestPhase, PartLayouts) {
  struct Case {
    const char* name;
    std::vector<model::ToolReturnPart> pending;
    std::string prompt;
    bool user_prompt;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"first turn", {}, "hello", true, "S1 S2 D1 D2 user"},
      {"tool returns, prompt unused", {tool_return("a", true), tool_return("b", false)}, "ignored", true,
       "return:a media:a return:b S1 S2 D1 D2"},
      {"output retry", {}, "fix it", false, "retry:fix it S1 S2 D1 D2"},
      {"steering guard", {}, std::string(kSteeringGuardMessage), false,
       "S1 S2 D1 D2 " + std::string(kSteeringGuardMessage)},
      {"guard with one character changed", {}, std::string(kSteeringGuardMessage).substr(1), false,
       "retry:" + std::string(kSteeringGuardMessage).substr(1) + " S1 S2 D1 D2"},
  };
  for (const auto& c : cases) {
    RequestFixture f;
    f.state.pending_tool_returns = c.pending;
    auto turn = f.run(c.prompt, c.user_prompt);
    ASSERT_TRUE(turn) << c.name;
    EXPECT_EQ(layout(turn->request), c.expected) << c.name;
    EXPECT_EQ(turn->request.run_id, f.run_id);
    EXPECT_EQ(turn->request.conversation_id, f.conversation_id);
    EXPECT_TRUE(turn->request.timestamp);
    EXPECT_FALSE(turn->skipped_response);
  }

  RequestFixture f;
  auto turn = f.run(kSteeringGuardMessage, false);
  ASSERT_TRUE(turn);
  EXPECT_EQ(base::Json(std::get<model::InstructionPart>(turn->request.parts.back()).metadata).dump(),
            R"({"quorvantis.kind":"steering_guard","quorvantis_instruction_dynamic":true,)"
            R"("quorvantis_instruction_origin":"dynamic_instruction"})");
  EXPECT_EQ(base::Json(std::get<model::InstructionPart>(turn->request.parts.front()).metadata).dump(),
            R"({"quorvantis_instruction_dynamic":false,"quorvantis_instruction_origin":"agent_instruction"})");
}

TEST(RequestPhase, DynamicInstructions) {
  RequestFixture empty;
  empty.agent = Agent(empty.agent.model).with_dynamic_instruction(std::make_shared<TextInstruction>("", empty.calls));
  auto turn = empty.run("hi", true);
  ASSERT_TRUE(turn);
  EXPECT_EQ(layout(turn->request), "'' user");

  RequestFixture failing;
  failing.agent = Agent(failing.agent.model)
                      .with_dynamic_instruction(std::make_shared<TextInstruction>("D1", failing.calls))
                      .with_dynamic_instruction(std::make_shared<TextInstruction>("D2", failing.calls, true))
                      .with_dynamic_instruction(std::make_shared<TextInstruction>("D3", failing.calls));
  auto failed = failing.run("hi", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "dynamic instruction error: no D2");
  EXPECT_EQ(*failing.calls, 2);
}

// Answers the turn itself.
class Answering final : public AgentCapability {
 public:
  CapabilitySpec spec() const override { return CapabilitySpec("answering"); }
  CapabilityTask<void> before_model_request(AgentRunState&, model::ModelRequest& request,
                                            std::optional<model::ModelSettings>& settings) const override {
    request.metadata["seen"] = true;
    settings.emplace().max_tokens = 7;
    co_return std::unexpected(CapabilityError::skip_model_request(model::ModelResponse::text("cached")));
  }
};

TEST(RequestPhase, HooksMayAnswerTheTurnOrFail) {
  auto log = test_support::new_log();
  RequestFixture f;
  f.agent = std::move(f.agent)
                .with_capability(std::make_shared<Answering>())
                .with_capability(std::make_shared<test_support::ScriptedCapability>("later", log));
  auto turn = f.run("hi", true);
  ASSERT_TRUE(turn);
  ASSERT_TRUE(turn->skipped_response);
  EXPECT_EQ(turn->skipped_response->text_output(), "cached");
  EXPECT_EQ(turn->request.metadata.at("seen"), true);
  EXPECT_EQ(turn->settings->max_tokens, 7u);

  struct Retrying final : AgentCapability {
    CapabilityTask<void> before_model_request(AgentRunState&, model::ModelRequest&,
                                              std::optional<model::ModelSettings>&) const override {
      co_return std::unexpected(CapabilityError::retry("later please"));
    }
  };
  RequestFixture g;
  g.agent = std::move(g.agent).with_capability(std::make_shared<Retrying>());
  auto failed = g.run("hi", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "capability error: unexpected retry outside output validation: later please");
}

TEST(RequestPhase, HistoryHelpers) {
  RequestFixture f;
  const auto& clock = *base::system_clock();
  // The newest request holds S1 as a system prompt and "S2 " as an instruction: only S2 is added.
  model::ModelRequest newest;
  newest.parts.emplace_back(model::SystemPromptPart{"S1"});
  newest.parts.emplace_back(model::InstructionPart{"S2 "});
  newest.parts.emplace_back(model::UserPromptPart{{model::TextContent{"q"}}});
  model::MessageHistory history = {model::ModelRequest{}, model::ModelResponse::text("a"), newest};
  const model::MessageHistory shared = history;
  inject_missing_static_instructions(f.agent, f.run_id, f.conversation_id, history, clock);
  EXPECT_EQ(layout(std::get<model::ModelRequest>(history[2])), "S2  S2 user");
  EXPECT_TRUE(std::get<model::ModelRequest>(history[0]).parts.empty());
  // A history shared elsewhere is edited as a copy; one that lacks nothing stays shared.
  EXPECT_EQ(layout(std::get<model::ModelRequest>(shared[2])), "S2  user");
  const model::MessageHistory complete = history;
  inject_missing_static_instructions(f.agent, f.run_id, f.conversation_id, history, clock);
  EXPECT_EQ(history.shared(), complete.shared());

  model::MessageHistory only_responses = {model::ModelResponse::text("a")};
  inject_missing_static_instructions(f.agent, f.run_id, f.conversation_id, only_responses, clock);
  ASSERT_EQ(only_responses.size(), 2u);
  EXPECT_EQ(layout(std::get<model::ModelRequest>(only_responses[1])), "S1 S2");

  model::MessageHistory none;
  inject_missing_static_instructions(Agent(f.agent.model), f.run_id, f.conversation_id, none, clock);
  EXPECT_TRUE(none.empty());

  EXPECT_EQ(validate_model_request_messages(none.get()).error().display(),
            "capability error: prepared model history cannot be empty");
  EXPECT_TRUE(validate_model_request_messages(only_responses.get()));
  EXPECT_EQ(validate_model_request_messages(std::vector<model::ModelMessage>{model::ModelResponse::text("a")})
                .error()
                .display(),
            "capability error: prepared model history must end with a model request");

  model::ModelMessage stamped = model::ModelResponse::text("a");
  std::get<model::ModelResponse>(stamped).run_id = core::RunId("run_kept");
  fill_message_metadata(stamped, f.run_id, f.conversation_id, clock);
  EXPECT_EQ(std::get<model::ModelResponse>(stamped).run_id, core::RunId("run_kept"));
  EXPECT_EQ(std::get<model::ModelResponse>(stamped).conversation_id, f.conversation_id);
  EXPECT_TRUE(std::get<model::ModelResponse>(stamped).timestamp);
}

TEST(RequestPhase, CompactionRestoreData) {
  context::AgentContext context;
  model::ModelRequest media_only;
  media_only.parts.emplace_back(tool_return("a", true));
  model::UserPromptPart media{{model::TextContent{"img"}}};
  media.metadata["quorvantis_context_origin"] = "tool_return_media";
  media_only.parts.emplace_back(media);
  capture_effective_user_prompt_for_compact_restore(context, media_only);
  EXPECT_FALSE(context.user_prompts);

  model::ModelRequest real;
  real.parts.emplace_back(model::InstructionPart{"S1"});
  real.parts.emplace_back(model::UserPromptPart{{model::TextContent{"  the task  "}}});
  capture_effective_user_prompt_for_compact_restore(context, real);
  ASSERT_TRUE(context.user_prompts);

  context::AgentRunState state;
  state.metadata["quorvantis_user_steering"] = base::Json::array({"older"});
  context.previous_assistant_response_reference = "before";
  sync_compact_context_metadata(context, state);
  sync_compact_context_metadata(context, state);
  EXPECT_EQ(base::Json(state.metadata).dump(),
            R"({"quorvantis_original_request":"the task","quorvantis_original_request_content":)"
            R"([{"kind":"text","text":"  the task  "}],"quorvantis_previous_assistant_response_reference":"before",)"
            R"("quorvantis_user_steering":["older"]})");
}

TEST(RequestPhase, RememberedPromptSyncRestoresAChangedEntryAndFollowsANewPrompt) {
  context::AgentContext context;
  context.user_prompts = std::vector<model::ContentPart>{model::TextContent{"first"}};
  context::AgentRunState state;
  CompactPromptMemo memo;
  const auto content = [&] { return state.metadata.at("quorvantis_original_request_content").dump(); };
  sync_compact_context_metadata(context, state, &memo);
  EXPECT_EQ(content(), R"([{"kind":"text","text":"first"}])");

  // Something else overwrote or dropped the entry: the next sync writes it again.
  state.metadata["quorvantis_original_request_content"] = "changed";
  sync_compact_context_metadata(context, state, &memo);
  EXPECT_EQ(content(), R"([{"kind":"text","text":"first"}])");
  state.metadata.erase("quorvantis_original_request_content");
  sync_compact_context_metadata(context, state, &memo);
  EXPECT_EQ(content(), R"([{"kind":"text","text":"first"}])");

  context.user_prompts = std::vector<model::ContentPart>{model::TextContent{"second"}};
  sync_compact_context_metadata(context, state, &memo);
  EXPECT_EQ(content(), R"([{"kind":"text","text":"second"}])");
  EXPECT_EQ(state.metadata.at("quorvantis_original_request"), "second");
}

TEST(RequestPhase, RememberedPromptSyncRestoresAChangedTextEntry) {
  context::AgentContext context;
  context.user_prompts = std::vector<model::ContentPart>{model::TextContent{"  the task  "}};
  context::AgentRunState state;
  CompactPromptMemo memo;
  sync_compact_context_metadata(context, state, &memo);
  ASSERT_EQ(state.metadata.at("quorvantis_original_request"), "the task");

  // With the prompt unchanged, a text entry someone replaced or dropped is written again.
  const std::vector<std::pair<std::string, std::optional<base::Json>>> cases = {
      {"replaced", base::Json("other")}, {"not a string", base::Json(7)}, {"dropped", std::nullopt}};
  for (const auto& [name, replacement] : cases) {
    SCOPED_TRACE(name);
    if (replacement) {
      state.metadata["quorvantis_original_request"] = *replacement;
    } else {
      state.metadata.erase("quorvantis_original_request");
    }
    sync_compact_context_metadata(context, state, &memo);
    EXPECT_EQ(state.metadata.at("quorvantis_original_request"), "the task");
  }
}

}  // namespace
}  // namespace quorvantis::runtime
