#include "quorvantis/runtime/history/retry_recovery.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/utf8.hpp"

namespace quorvantis::runtime {
namespace {

using base::Json;
using model::ModelError;

std::vector<model::ModelMessage> history_of(const Json& messages) {
  auto history = base::from_json<std::vector<model::ModelMessage>>(messages);
  EXPECT_TRUE(history.has_value()) << (history ? "" : history.error().message);
  return history.value_or(std::vector<model::ModelMessage>{});
}

Json json_of(const std::vector<model::ModelMessage>& history) { return base::to_json(history); }

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(RetryClassification, PhraseTables) {
  struct Case {
    std::string text;
    bool overflow;
    bool item_reference;
  };
  const std::vector<Case> cases = {
      {"", false, false},
      {"This model's maximum context length is 8192 tokens", true, false},
      {"Prompt Is Too Long: 210000 tokens > 200000 maximum", true, false},
      {"input is too long for requested model", true, false},
      {"please reduce the length of the messages", true, false},
      {"token budget", false, false},
      {"tokens were spent on thinking", false, false},
      // Only ASCII letters fold: "İ" (U+0130) would lower-case to an i with a dot.
      {"\xC4\xB0nput too long", false, false},
      {"Item with id 'rs_1' not found.", false, true},
      {"the item you asked for was, sadly, not found", false, true},
      {"resource not found", false, false},
      {"Item 'fc_1' was provided without its required following item", false, true},
      {"previous_response_id is stale", false, true},
      {"context_length_exceeded; encrypted_content could not be verified", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify::is_context_overflow_error(c.text), c.overflow) << c.text;
    EXPECT_EQ(classify::is_openai_item_reference_error(c.text), c.item_reference) << c.text;
  }
}

TEST(RetryClassification, ErrorTextIncludesBodiesAndExhaustedSources) {
  const auto status = ModelError::provider_status(400, false, Json{{"error", {{"code", "context_length_exceeded"}}}});
  EXPECT_TRUE(classify::is_context_overflow_error(classify::model_error_text(status)));

  const auto exhausted = ModelError::retry_exhausted(
      3, ModelError::provider_status(400, false, Json{{"error", {{"code", "INVALID_ENCRYPTED_CONTENT"}}}}));
  std::vector<std::string> texts;
  classify::collect_model_error_text(exhausted, texts);
  ASSERT_EQ(texts.size(), 5u);  // diagnostic, display, then the source's three
  EXPECT_EQ(texts[4], R"({"error":{"code":"INVALID_ENCRYPTED_CONTENT"}})");
  const std::string text = classify::model_error_text(exhausted);
  EXPECT_TRUE(classify::is_openai_item_reference_error(text));
  EXPECT_FALSE(classify::is_context_overflow_error(text));

  const auto transport = ModelError::transport("connection reset");
  texts.clear();
  classify::collect_model_error_text(transport, texts);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("Transport"), std::string::npos);
  EXPECT_NE(texts[0].find("connection reset"), std::string::npos);
}

TEST(OverflowHealing, TruncationBoundaryCountsCharacters) {
  const std::string exact = repeat("a", 500);
  EXPECT_EQ(overflow::truncate_tool_content(exact), exact);

  const std::string over = repeat("a", 200) + "b" + repeat("c", 200) + repeat("d", 100);  // 501
  const std::string cut = overflow::truncate_tool_content(over);
  EXPECT_EQ(cut, repeat("a", 200) + "\n[... 101 chars truncated ...]\n" + repeat("c", 100) + repeat("d", 100));

  // Three-byte characters: 600 characters (1,800 bytes) keep 200 whole characters at each end.
  const std::string wide = repeat("\xE2\x82\xAC", 600);
  const std::string wide_cut = overflow::truncate_tool_content(wide);
  EXPECT_EQ(wide_cut, repeat("\xE2\x82\xAC", 200) + "\n[... 200 chars truncated ...]\n" + repeat("\xE2\x82\xAC", 200));
  EXPECT_TRUE(base::utf8_valid(wide_cut));
}

TEST(OverflowHealing, ToolReturnsAreTruncatedWithTheirMetadata) {
  auto history = history_of(Json::array({
      {{"kind", "request"},
       {"parts",
        {{{"kind", "tool_return"}, {"tool_call_id", "a"}, {"name", "t"}, {"content", repeat("x", 500)}},
         {{"kind", "tool_return"},
          {"tool_call_id", "b"},
          {"name", "t"},
          {"content", repeat("y", 501)},
          {"user_content", repeat("u", 900)}},
         {{"kind", "tool_return"},
          {"tool_call_id", "c"},
          {"name", "t"},
          {"content", repeat("z", 400)},
          {"user_content", repeat("u", 900)}},
         {{"kind", "tool_return"}, {"tool_call_id", "d"}, {"name", "t"}, {"content", {{"k", repeat("v", 800)}}}}}}},
  }));
  ASSERT_TRUE(overflow::heal_context_overflow_history(history));
  const Json parts = json_of(history)[0]["parts"];
  EXPECT_EQ(parts[0]["content"], repeat("x", 500));
  EXPECT_FALSE(parts[0].contains("metadata"));

  EXPECT_EQ(parts[1]["content"], overflow::truncate_tool_content(repeat("y", 501)));
  EXPECT_EQ(parts[1]["metadata"], (Json{{"quorvantis_retry_recovery_original_chars", 501},
                                        {"quorvantis_retry_recovery_truncated", true}}));
  EXPECT_EQ(parts[1]["user_content"], overflow::truncate_tool_content(repeat("u", 900)));

  EXPECT_EQ(parts[2]["content"], repeat("z", 400));
  EXPECT_EQ(parts[2]["user_content"], repeat("u", 900));

  const std::string compact = R"({"k":")" + repeat("v", 800) + "\"}";
  EXPECT_EQ(parts[3]["content"], overflow::truncate_tool_content(compact));
  EXPECT_EQ(parts[3]["metadata"]["quorvantis_retry_recovery_original_chars"], 808);
}

TEST(OverflowHealing, MediaIsReplacedByReminders) {
  const std::string reminder(overflow::kMediaReminder);
  EXPECT_EQ(base::utf8_scalar_count(overflow::kMediaReminder), 247u);
  EXPECT_EQ(base::utf8_scalar_count(overflow::kAssistantMediaReminder), 155u);
  auto history = history_of(Json::array({
      {{"kind", "request"},
       {"parts",
        {{{"kind", "user_prompt"},
          {"content",
           {{{"kind", "text"}, {"text", "look"}},
            {{"kind", "image_url"}, {"url", "https://x/a.png"}},
            {{"kind", "file_url"}, {"url", "https://x/a.pdf"}, {"media_type", "application/pdf"}},
            {{"kind", "file_url"}, {"url", "https://x/b.png"}, {"media_type", "image/png"}},
            {{"kind", "file_url"}, {"url", "https://x/c.png"}, {"media_type", "IMAGE/PNG"}}}}},
         {{"kind", "tool_return"},
          {"tool_call_id", "a"},
          {"name", "t"},
          {"content",
           {{"items", {{{"kind", "image_url"}, {"url", "u"}}, {{"nested", {{"kind", "video"}}}}, "keep"}},
            {"thumb", {{"media_type", "image/png"}, {"size", 3}, {"inner", {{"kind", "image"}}}}},
            {"pic", {{"media_type", "image/jpeg"}, {"data", "AAAA"}}}}}}}}},
      {{"kind", "response"},
       {"parts",
        {{{"kind", "file"}, {"url", "https://x/v.mp4"}, {"media_type", "video/mp4"}},
         {{"kind", "file"}, {"url", "https://x/d.pdf"}, {"media_type", "application/pdf"}}}}},
  }));
  ASSERT_TRUE(overflow::heal_context_overflow_history(history));
  const Json healed = json_of(history);
  const Json content = healed[0]["parts"][0]["content"];
  EXPECT_EQ(content[0]["text"], "look");
  EXPECT_EQ(content[1], (Json{{"kind", "text"}, {"text", reminder}}));
  EXPECT_EQ(content[2]["kind"], "file_url");
  EXPECT_EQ(content[3], (Json{{"kind", "text"}, {"text", reminder}}));
  EXPECT_EQ(content[4]["kind"], "file_url");
  EXPECT_EQ(healed[0]["parts"][1]["content"],
            (Json{{"items", {reminder, {{"nested", reminder}}, "keep"}},
                  {"pic", reminder},
                  {"thumb", {{"inner", reminder}, {"media_type", "image/png"}, {"size", 3}}}}));
  EXPECT_EQ(healed[1]["parts"][0],
            (Json{{"kind", "text"}, {"text", std::string(overflow::kAssistantMediaReminder)}}));
  EXPECT_EQ(healed[1]["parts"][1]["kind"], "file");
}

Json compound_history() {
  return Json::parse(R"([
    {"kind": "response",
     "provider": {"name": "openai", "response_id": "resp_1", "details": {"usage": 1, "keep": 2}},
     "metadata": {"previous_response_id": "resp_0", "note": "n"},
     "parts": [
       {"kind": "thinking", "text": "hm", "signature": "sig"},
       {"kind": "tool_call", "id": "call_1|fc_1", "name": "a"},
       {"kind": "tool_call", "id": "call_2|fc_2|x", "name": "b"},
       {"kind": "tool_call", "id": "plain", "name": "c"},
       {"kind": "provider_opaque", "item_type": "reasoning",
        "payload": {"items": [{"id": "i1", "encrypted_content": "e", "text": "t"}]},
        "provider": {"id": "rs_1", "details": {"raw_content": "r", "other": 1}}},
       {"kind": "provider_text", "text": "hi", "provider": {"id": "msg_1", "provider_name": "anthropic"}}]},
    {"kind": "request",
     "parts": [
       {"kind": "tool_return", "tool_call_id": "call_1|fc_1", "name": "a", "content": "ok"},
       {"kind": "retry_prompt", "text": "again", "tool_call_id": "call_2|fc_2|x"},
       {"kind": "tool_return", "tool_call_id": "orphan|fc_9", "name": "z", "content": "ok"}]}
  ])");
}

TEST(OpenaiHealing, CompoundIdsAndProviderReferences) {
  auto history = history_of(compound_history());
  ASSERT_TRUE(openai::heal_openai_item_reference_history(history));
  const Json healed = json_of(history);
  const Json& response = healed[0];
  EXPECT_EQ(response["provider"], (Json{{"name", "openai"}, {"details", {{"keep", 2}}}}));
  EXPECT_EQ(response["metadata"], (Json{{"note", "n"}}));
  EXPECT_FALSE(response["parts"][0].contains("signature"));
  EXPECT_EQ(response["parts"][1]["id"], "call_1");
  EXPECT_EQ(response["parts"][2]["id"], "call_2");
  EXPECT_EQ(response["parts"][3]["id"], "plain");
  EXPECT_EQ(response["parts"][4]["payload"], (Json{{"items", {{{"text", "t"}}}}}));
  EXPECT_EQ(response["parts"][4]["provider"], (Json{{"details", {{"other", 1}}}}));
  // Another provider's part keeps its id.
  EXPECT_EQ(response["parts"][5]["provider"]["id"], "msg_1");
  const Json& request = healed[1]["parts"];
  EXPECT_EQ(request[0]["tool_call_id"], "call_1");
  EXPECT_EQ(request[1]["tool_call_id"], "call_2");
  // An answer to a call never seen keeps its id.
  EXPECT_EQ(request[2]["tool_call_id"], "orphan|fc_9");
}

TEST(OpenaiHealing, OnlyOpenaiResponsesAreTouched) {
  Json history = compound_history();
  history[0]["provider"]["name"] = "OpenAI";
  history[0]["parts"].erase(4);  // the opaque part would count as OpenAI only inside an OpenAI response
  history[0]["parts"][4]["provider"]["provider_name"] = "anthropic";
  auto messages = history_of(history);
  EXPECT_FALSE(openai::heal_openai_item_reference_history(messages));
  EXPECT_EQ(messages, history_of(history));

  Json own_part = history;
  own_part[0]["parts"][4]["provider"]["provider_name"] = "openai";
  messages = history_of(own_part);
  EXPECT_TRUE(openai::heal_openai_item_reference_history(messages));
  EXPECT_FALSE(json_of(messages)[0]["parts"][4]["provider"].contains("id"));
  EXPECT_EQ(json_of(messages)[0]["parts"][1]["id"], "call_1|fc_1");

  EXPECT_EQ(openai::strip_openai_compound_id("|x"), "");
  EXPECT_EQ(openai::strip_openai_compound_id("a|b|c"), "a");
}

TEST(RetryRecovery, ReasonsInOrderOnACopy) {
  const auto both = ModelError::provider_status(
      400, false, Json{{"message", "context_length_exceeded"}, {"code", "item_not_found"}});
  Json input = compound_history();
  input[1]["parts"][0]["content"] = repeat("x", 600);
  const auto history = history_of(input);
  const auto recovery = retry_recovery::recover_retry_message_history(both, history);
  EXPECT_EQ(recovery.reasons, (std::vector<std::string>{"openai_item_reference", "context_overflow"}));
  EXPECT_TRUE(recovery.changed);
  EXPECT_EQ(json_of(history), json_of(history_of(input)));  // untouched
  EXPECT_EQ(json_of(recovery.messages)[1]["parts"][0]["tool_call_id"], "call_1");

  // Nothing to heal: no reason.
  const auto plain = history_of(Json::array({{{"kind", "request"},
                                             {"parts", {{{"kind", "user_prompt"},
                                                         {"content", {{{"kind", "text"}, {"text", "hi"}}}}}}}}}));
  const auto none = retry_recovery::recover_retry_message_history(both, plain);
  EXPECT_TRUE(none.reasons.empty());
  EXPECT_FALSE(none.changed);

  const auto empty = retry_recovery::recover_retry_message_history(both, {});
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_FALSE(empty.changed);
}

}  // namespace
}  // namespace quorvantis::runtime
