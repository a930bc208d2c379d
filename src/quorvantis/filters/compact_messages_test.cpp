#include "quorvantis/filters/compact_messages.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/record.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/filters/message.hpp"

namespace quorvantis::filters::compact::messages {
namespace {

using base::Json;

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

model::ModelRequest request_of(std::vector<model::ModelRequestPart> parts, base::JsonObject metadata = {}) {
  model::ModelRequest request;
  request.parts = std::move(parts);
  request.metadata = std::move(metadata);
  return request;
}

model::ModelRequestPart user(std::string text) { return message::text_user_part(std::move(text)); }

context::AgentRunState compact_run() {
  context::AgentRunState run;
  run.run_id = core::RunId("run-1");
  run.conversation_id = core::ConversationId("conv-1");
  return run;
}

const model::ToolReturnPart& only_tool_return(const std::optional<model::ModelMessage>& message) {
  return std::get<model::ToolReturnPart>(std::get<model::ModelRequest>(*message).parts.at(0));
}

TEST(CompactText, ToolReturnsAreCutBetweenHeadAndTail) {
  struct Case {
    const char* name;
    Json content;
    std::optional<std::string> expected;  // the cut content; nothing when it stays whole
  };
  const std::string e199 = repeat("\u00e9", 199);
  const std::vector<Case> cases = {
      {"500 characters stay", Json::array({repeat("x", 496)}), std::nullopt},
      {"501 characters", Json::array({repeat("x", 497)}),
       R"([")" + repeat("x", 198) + "\n[... 101 chars truncated ...]\n" + repeat("x", 198) + R"("])"},
      {"a string counts its quotes", Json(repeat("x", 498)), std::nullopt},
      {"a string one longer", Json(repeat("x", 499)),
       "\"" + repeat("x", 199) + "\n[... 101 chars truncated ...]\n" + repeat("x", 199) + "\""},
      {"multi-byte characters at both cut points", Json(repeat("\u00e9", 499)),
       "\"" + e199 + "\n[... 101 chars truncated ...]\n" + e199 + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::ToolReturnPart part{.tool_call_id = "c", .name = "read", .content = c.content};
    auto trimmed = trim_message_for_compact(request_of({part}), {});
    const auto& result = only_tool_return(trimmed);
    if (!c.expected) {
      EXPECT_EQ(result, part);
      continue;
    }
    EXPECT_EQ(result.content, Json(*c.expected));
    EXPECT_TRUE(base::utf8_valid(result.content.get<std::string>()));
    EXPECT_EQ(Json(result.metadata), Json::parse(R"({"quorvantis_compact_trimmed":true})"));
  }

  model::ToolReturnPart with_user_content{.tool_call_id = "c", .name = "read", .content = "short",
                                          .user_content = Json(repeat("u", 600))};
  auto trimmed = trim_message_for_compact(request_of({with_user_content}), {});
  const auto& result = only_tool_return(trimmed);
  EXPECT_EQ(result.content, Json("short"));
  EXPECT_TRUE(result.metadata.empty());
  EXPECT_EQ(result.user_content,
            Json("\"" + repeat("u", 199) + "\n[... 202 chars truncated ...]\n" + repeat("u", 199) + "\""));
}

TEST(CompactText, InstructionsKeepTheirHeadAboveTheLimit) {
  auto at_limit = repeat("a", 12000);
  auto kept = trim_message_for_compact(request_of({model::InstructionPart{.text = at_limit}}), {});
  EXPECT_EQ(std::get<model::InstructionPart>(std::get<model::ModelRequest>(*kept).parts[0]).text, at_limit);

  auto over = repeat("\u00e9", 12001);
  auto cut = trim_message_for_compact(request_of({model::SystemPromptPart{.text = over, .metadata = {{"m", 1}}}}), {});
  const auto& part = std::get<model::SystemPromptPart>(std::get<model::ModelRequest>(*cut).parts[0]);
  EXPECT_EQ(part.text, repeat("\u00e9", 11920) + "\n[... 81 chars truncated for compact replay ...]");
  EXPECT_EQ(Json(part.metadata), Json::parse(R"({"m":1})"));
}

TEST(CompactText, StripsInjectedContextBlocks) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> extra;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"only a block", "<runtime-context>\nnow\n</runtime-context>\n", {}, std::nullopt},
      {"blocks of several tags", "a<user-rules x=\"1\">r</user-rules> b <environment-context>e</environment-context>c",
       {}, "a b c"},
      {"repeated blocks", "<project-guidance>1</project-guidance>mid<project-guidance>2</project-guidance>", {},
       "mid"},
      {"unclosed block loses its opening tag", "<runtime-context>\nleft\nrest", {}, "left\nrest"},
      {"no > keeps the rest", "before <runtime-context", {}, "before <runtime-context"},
      {"longer names match by prefix", "<runtime-context-extra>x</runtime-context>tail", {}, "tail"},
      {"extra tags", " <mine>x</mine> keep ", {"mine"}, "keep"},
      {"blank and repeated extra tags are ignored", "< >x</ > <user-rules>r</user-rules>", {" ", "user-rules"},
       "< >x</ >"},
      {"extra tags are not trimmed", "< mine>x</ mine>< mine >y</ mine >", {" mine"}, "y</ mine >"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_injected_context_text(c.text, c.extra), c.expected);
  }

  auto dropped = trim_message_for_compact(request_of({user("<runtime-context>x</runtime-context>")}), {});
  EXPECT_EQ(dropped, std::nullopt);
}

TEST(CompactText, MediaBecomePlaceholders) {
  model::UserPromptPart prompt{
      .content = {model::TextContent{"look"}, model::ImageUrl{"https://i/a.png"},
                  model::FileUrl{"https://f/b.pdf", "application/pdf"}, model::BinaryContent{{1, 2}, "image/png"},
                  model::DataUrl{"data:audio/wav;base64,AA", "audio/wav"},
                  model::ResourceRef{"res://1", "text/csv", "file", {}}, model::CachePoint{}},
      .name = "me",
      .metadata = {{"m", true}}};
  model::UserPromptPart expected{
      .content = {model::TextContent{"look"}, model::TextContent{"[image: https://i/a.png]"},
                  model::TextContent{"[application/pdf: https://f/b.pdf]"},
                  model::TextContent{"[image/png content removed]"}, model::TextContent{"[audio/wav content removed]"},
                  model::TextContent{"[text/csv content removed]"}},
      .name = "me",
      .metadata = {{"m", true}}};
  model::RetryPromptPart retry{.text = "<runtime-context>x</runtime-context>"};
  auto trimmed = trim_message_for_compact(request_of({prompt, retry}, {{"k", 1}}), {});
  EXPECT_EQ(std::get<model::ModelRequest>(*trimmed), request_of({expected, retry}, {{"k", 1}}));

  auto cache_only =
      trim_message_for_compact(request_of({model::UserPromptPart{.content = {model::CachePoint{}}}}), {});
  EXPECT_EQ(cache_only, std::nullopt);

  auto response = model::ModelResponse::text("<runtime-context>" + repeat("r", 900));
  EXPECT_EQ(trim_message_for_compact(response, {}), std::optional<model::ModelMessage>(response));
}

// Last messages of a fixture history, by a short description each.
std::vector<std::string> describe(const Messages& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) {
    if (const auto* response = std::get_if<model::ModelResponse>(&message)) {
      out.push_back("response " + response->text_output());
      continue;
    }
    const auto& request = std::get<model::ModelRequest>(message);
    std::string line = "request";
    for (const auto& part : request.parts) {
      if (const auto* prompt = std::get_if<model::UserPromptPart>(&part)) {
        const auto* text = std::get_if<model::TextContent>(&prompt->content.at(0));
        line += " " + (text ? text->text.substr(0, 18) : std::string("media"));
      }
    }
    if (!request.metadata.empty()) line += " " + Json(request.metadata).dump();
    out.push_back(line);
  }
  return out;
}

TEST(CompactTrim, KeepsTheLastMessages) {
  auto run = compact_run();
  context::AgentContext context;
  const Messages history = {
      request_of({user("first")}),
      model::ModelResponse::text("one"),
      request_of({user("pinned")}, {{"keep", "any"}}),
      request_of({user("ya")}, {{"keep", 1}, {"ya_keep", "x"}}),
      request_of({user("legacy")}, {{"ya_keep", "x"}}),
      model::ModelResponse::text("two"),
      request_of({user("last")}),
      model::ModelResponse::text("three"),
  };
  for (std::size_t keep : {std::size_t{0}, history.size(), history.size() + 3}) {
    EXPECT_EQ(build_trimmed_compact_messages(run, context, history, keep), history) << keep;
  }

  const std::string notice = std::string(message::kContextRestoredNotice).substr(0, 18);
  EXPECT_EQ(describe(build_trimmed_compact_messages(run, context, history, 2)),
            (std::vector<std::string>{"request pinned {\"keep\":\"any\"}", "request legacy {\"ya_keep\":\"x\"}",
                                      "request last", "response three",
                                      "request " + notice + " {\"keep\":\"compact\",\"quorvantis_compacted\":true}"}));

  // A restored request that survives is not repeated; the flag still goes on the last request.
  Messages restored = {request_of({user("old")}), model::ModelRequest(context_restored_request(run, context)),
                       model::ModelResponse::text("answer")};
  EXPECT_EQ(describe(build_trimmed_compact_messages(run, context, restored, 2)),
            (std::vector<std::string>{"request " + notice + " {\"keep\":\"compact\"}", "response answer",
                                      "request {\"quorvantis_compacted\":true}"}));
}

TEST(CompactRestore, InputsFromContextElseRunMetadata) {
  auto run = compact_run();
  context::AgentContext context;
  auto alone = context_restored_request(run, context);
  EXPECT_EQ(alone.parts, message::build_restored_request_parts(std::nullopt, std::nullopt, {}));
  EXPECT_EQ(alone.run_id, run.run_id);
  EXPECT_EQ(alone.conversation_id, run.conversation_id);
  EXPECT_EQ(Json(alone.metadata), Json::parse(R"({"keep":"compact"})"));

  run.metadata = Json::parse(R"({"quorvantis_previous_assistant_response_reference":"meta said",
      "quorvantis_original_request":"meta ask", "quorvantis_user_steering":"meta steer"})")
                     .get<base::JsonObject>();
  using Content = std::vector<model::ContentPart>;
  EXPECT_EQ(context_restored_request(run, context).parts,
            message::build_restored_request_parts(Content{model::TextContent{"meta ask"}}, "meta said",
                                                  {"meta steer"}));

  run.metadata["quorvantis_original_request_content"] = Json::parse(R"([{"kind":"image_url","url":"u"}])");
  EXPECT_EQ(context_restored_request(run, context).parts,
            message::build_restored_request_parts(Content{model::ImageUrl{"u"}}, "meta said", {"meta steer"}));

  context.previous_assistant_response_reference = "own said";
  context.user_prompts = Content{model::TextContent{"own ask"}};
  context.steering_messages = {"own steer"};
  EXPECT_EQ(context_restored_request(run, context).parts,
            message::build_restored_request_parts(Content{model::TextContent{"own ask"}}, "own said", {"own steer"}));

  context.previous_assistant_response_reference = "  ";
  context.user_prompts = Content{};
  EXPECT_EQ(context_restored_request(run, context).parts,
            message::build_restored_request_parts(Content{model::ImageUrl{"u"}}, "meta said", {"own steer"}));
}

TEST(CompactCacheFriendly, ThreeMessageForm) {
  auto run = compact_run();
  context::AgentContext context;
  context.user_prompts = std::vector<model::ContentPart>{model::TextContent{"fix the bug"}};
  const Messages history = {
      request_of({model::SystemPromptPart{.text = "You are helpful."}, model::InstructionPart{.text = "Be brief."},
                  user("fix the bug")}),
      model::ModelResponse::text("looking"),
      request_of({model::SystemPromptPart{.text = "You are helpful."},
                  model::InstructionPart{.text = "<runtime-context>t</runtime-context>"},
                  model::InstructionPart{.text = "Be brief.", .metadata = {{"quorvantis_instruction_dynamic", true}}},
                  user("go on")}),
  };
  auto summary = repeat("s", 20001);
  auto result = build_cache_friendly_compacted_messages(run, context, history, summary);

  std::string expected = R"json([
    {"kind":"request","parts":[
      {"kind":"system_prompt","text":"You are helpful."},
      {"kind":"instruction","text":"Be brief."},
      {"kind":"instruction","text":"Be brief.","metadata":{"quorvantis_instruction_dynamic":true}},
      {"kind":"user_prompt","content":[{"kind":"text","text":"SUMMARY_QUESTION"}]}],
     "run_id":"run-1","conversation_id":"conv-1"},
    {"kind":"response","parts":[{"kind":"text","text":"SUMMARY"}],
     "usage":{USAGE},"metadata":{"keep":"compact"}},
    {"kind":"request","parts":[
      {"kind":"user_prompt","content":[{"kind":"text","text":"NOTICE"}]},
      {"kind":"user_prompt","content":[{"kind":"text","text":"ORIGINAL"}]}],
     "run_id":"run-1","conversation_id":"conv-1","metadata":{"keep":"compact"}}
  ])json";
  auto replace = [&](std::string_view from, const std::string& to) {
    expected.replace(expected.find(from), from.size(), to);
  };
  replace("SUMMARY_QUESTION", std::string(kSummaryQuestion));
  replace("SUMMARY", repeat("s", 19920) + "\\n[... 81 chars truncated for compact replay ...]");
  replace("{USAGE}", base::to_json_text(usage::Usage{}));
  replace("NOTICE", std::string(message::kContextRestoredNotice));
  replace("ORIGINAL",
          "<original-request>\\nBelow is the user's request being resumed after context reset:\\n\\nfix the bug\\n"
          "</original-request>");
  EXPECT_EQ(base::to_json(result), Json::parse(expected));

  const Messages bare = {request_of({user("hi")})};
  auto placeholder = build_cache_friendly_compacted_messages(run, context, bare, "");
  EXPECT_EQ(std::get<model::ModelRequest>(placeholder[0]).parts,
            (std::vector<model::ModelRequestPart>{model::SystemPromptPart{.text = "Placeholder system prompt"},
                                                  user(std::string(kSummaryQuestion))}));
  EXPECT_EQ(std::get<model::ModelResponse>(placeholder[1]).text_output(), "");
}

}  // namespace
}  // namespace quorvantis::filters::compact::messages
