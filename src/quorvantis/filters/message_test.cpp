#include "quorvantis/filters/message.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/record.hpp"
#include "quorvantis/base/utf8.hpp"

namespace quorvantis::filters::message {
namespace {

using base::Json;

model::ModelRequest request_of(Parts parts) {
  model::ModelRequest request;
  request.parts = std::move(parts);
  return request;
}

// The text of a user part made by `text_user_part`.
std::string user_text(const model::ModelRequestPart& part) {
  const auto& content = std::get<model::UserPromptPart>(part).content;
  EXPECT_EQ(content.size(), 1u);
  return std::get<model::TextContent>(content.front()).text;
}

TEST(FilterMessageMetadata, ReadersAgreeOnEveryShape) {
  struct Case {
    const char* value;
    std::optional<std::string> text;
    std::vector<std::string> strings;
    std::optional<Json> content;  // the decoded parts, as JSON
  };
  const std::vector<Case> cases = {
      {"null", "null", {"null"}, std::nullopt},
      {R"("  ")", std::nullopt, {"  "}, std::nullopt},
      {R"(" a ")", " a ", {" a "}, std::nullopt},
      {R"(["a",1,"b"])", "a\nb", {"a", "b"}, std::nullopt},
      {R"(["",  "x", false])", "\nx", {"", "x"}, std::nullopt},
      {"[]", std::nullopt, {}, std::nullopt},
      {"5", "5", {"5"}, std::nullopt},
      {"{}", "{}", {"{}"}, std::nullopt},
      {R"([{"kind":"text","text":"hi"}])", std::nullopt, {}, Json::parse(R"([{"kind":"text","text":"hi"}])")},
      {R"([{"kind":"text"}])", std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    base::JsonObject metadata{{"k", Json::parse(c.value)}};
    EXPECT_EQ(metadata_text(metadata, "k"), c.text);
    EXPECT_EQ(metadata_string_array(metadata, "k"), c.strings);
    auto parts = metadata_content_parts(metadata, "k");
    ASSERT_EQ(parts.has_value(), c.content.has_value());
    if (parts) {
      EXPECT_EQ(base::to_json(*parts), *c.content);
    }
  }
  const base::JsonObject empty;
  EXPECT_EQ(metadata_text(empty, "k"), std::nullopt);
  EXPECT_TRUE(metadata_string_array(empty, "k").empty());
  EXPECT_EQ(metadata_content_parts(empty, "k"), std::nullopt);
}

TEST(FilterMessageOrder, RecordsInTheLastRequest) {
  Messages messages{request_of({text_user_part("hi")}), model::ModelResponse::text("hello")};
  record_filter_order(messages, "tool_args");
  record_filter_order(messages, "compact");
  ASSERT_EQ(messages.size(), 3u);
  const auto& appended = std::get<model::ModelRequest>(messages.back());
  EXPECT_TRUE(appended.parts.empty());
  EXPECT_EQ(Json(appended.metadata), Json::parse(R"({"quorvantis_filter_order":["tool_args","compact"]})"));
  EXPECT_TRUE(std::get<model::ModelRequest>(messages.front()).metadata.empty());

  Messages empty;
  record_filter_order(empty, "compact");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(Json(std::get<model::ModelRequest>(empty.back()).metadata)[kFilterOrderKey], Json::array({"compact"}));

  auto foreign = request_of({});
  foreign.metadata[std::string(kFilterOrderKey)] = "kept";
  Messages messages_with_string{foreign};
  record_filter_order(messages_with_string, "compact");
  EXPECT_EQ(std::get<model::ModelRequest>(messages_with_string.back()).metadata, foreign.metadata);
}

TEST(FilterMessageTexts, NoticeAndReminderKeepTheirLength) {
  EXPECT_EQ(base::utf8_scalar_count(kContextRestoredNotice), 553u);
  EXPECT_EQ(base::utf8_scalar_count(kHandoffReminder), 210u);
  EXPECT_TRUE(kContextRestoredNotice.starts_with("<context-restored>Context was restored"));
  EXPECT_TRUE(kContextRestoredNotice.ends_with("without re-asking.</context-restored>"));
}

TEST(FilterMessageParts, SteeringIsTrimmedAndBlankOnesDropped) {
  EXPECT_TRUE(build_steering_parts({" ", "\t\n", ""}).empty());
  auto parts = build_steering_parts({"first", "  ", " \u00a0second\n"});
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(user_text(parts[0]),
            "<user-steering>\nBelow are messages the user sent during your previous work session:\n\n"
            "[User Steering] first\n[User Steering] second\n</user-steering>");
}

TEST(FilterMessageParts, OriginalRequestIsOneBlockOnlyForOneText) {
  EXPECT_TRUE(build_original_request_parts(std::nullopt).empty());
  EXPECT_TRUE(build_original_request_parts(std::vector<model::ContentPart>{}).empty());

  auto text = build_original_request_parts(std::vector<model::ContentPart>{model::TextContent{" fix it "}});
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(user_text(text[0]),
            "<original-request>\nBelow is the user's request being resumed after context reset:\n\n"
            " fix it \n</original-request>");

  std::vector<model::ContentPart> image{model::ImageUrl{"https://example.com/a.png"}};
  auto parts = build_original_request_parts(image);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(user_text(parts[0]), kOriginalRequestOpening);
  EXPECT_EQ(std::get<model::UserPromptPart>(parts[1]), model::UserPromptPart{.content = image});
  EXPECT_EQ(user_text(parts[2]), kOriginalRequestClosing);
}

TEST(FilterMessageParts, RestoredAndHandoffPartOrder) {
  auto alone = build_restored_request_parts(std::nullopt, std::nullopt, {});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(user_text(alone[0]), kContextRestoredNotice);
  EXPECT_TRUE(build_previous_assistant_reference_parts(" \n").empty());

  auto restored = build_restored_request_parts(std::vector<model::ContentPart>{model::TextContent{"ask"}},
                                               "  said  ", {"steer"});
  ASSERT_EQ(restored.size(), 4u);
  EXPECT_TRUE(user_text(restored[1]).starts_with("<previous-assistant-reference>"));
  EXPECT_TRUE(user_text(restored[1]).ends_with("\n\nsaid\n</previous-assistant-reference>"));
  EXPECT_TRUE(user_text(restored[2]).starts_with("<original-request>"));
  EXPECT_TRUE(user_text(restored[3]).starts_with("<user-steering>"));

  auto handoff = build_handoff_request_parts(" summary ", std::vector<model::ContentPart>{model::TextContent{"ask"}},
                                             "said", {"steer"});
  ASSERT_EQ(handoff.size(), 6u);
  EXPECT_TRUE(user_text(handoff[0]).starts_with("<previous-assistant-reference>"));
  EXPECT_TRUE(user_text(handoff[1]).starts_with("<original-request>"));
  EXPECT_EQ(user_text(handoff[2]), " summary ");
  EXPECT_TRUE(user_text(handoff[3]).starts_with("<user-steering>"));
  EXPECT_EQ(user_text(handoff[4]), kContextRestoredNotice);
  EXPECT_EQ(user_text(handoff[5]), kHandoffReminder);
}

model::ModelRequestPart tool_return() { return model::ToolReturnPart{.tool_call_id = "c", .name = "t"}; }
model::ModelRequestPart system_prompt() { return model::SystemPromptPart{.text = "sys"}; }
model::ModelRequestPart instruction(bool dynamic) {
  model::InstructionPart part{.text = "inst"};
  if (dynamic) part.metadata["quorvantis_instruction_dynamic"] = true;
  return part;
}
model::ModelRequestPart media_prompt() {
  model::UserPromptPart part;
  part.metadata["quorvantis_context_origin"] = "tool_return_media";
  return part;
}
model::ModelRequestPart prompt() { return text_user_part("user"); }
model::ModelRequestPart retry() { return model::RetryPromptPart{.text = "again"}; }

TEST(FilterMessageInsert, IndexAfterControlParts) {
  struct Case {
    const char* name;
    Parts parts;
    std::size_t index;
    std::size_t request_part_index;  // ahead of dynamic instructions
  };
  const std::vector<Case> cases = {
      {"returns, system, dynamic, prompt",
       {tool_return(), tool_return(), system_prompt(), instruction(true), prompt()}, 4, 3},
      {"tool-return media counts as control", {tool_return(), media_prompt(), retry(), instruction(false), prompt()},
       4, 4},
      {"starts with a prompt", {prompt(), system_prompt()}, 0, 0},
      {"dynamic first", {instruction(true), instruction(false)}, 2, 0},
      {"all control", {tool_return(), system_prompt()}, 2, 2},
      {"empty", {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_context_insert_index(c.parts), c.index);

    Messages messages{request_of(c.parts), model::ModelResponse::text("r")};
    messages.insert(messages.begin(), request_of(c.parts));
    insert_request_part_after_control_parts(messages, text_user_part("ctx"));
    EXPECT_EQ(std::get<model::ModelRequest>(messages[0]).parts, c.parts) << "only the newest request changes";
    const auto& parts = std::get<model::ModelRequest>(messages[1]).parts;
    ASSERT_EQ(parts.size(), c.parts.size() + 1);
    EXPECT_EQ(parts[c.request_part_index], text_user_part("ctx"));

    Messages listed{request_of(c.parts)};
    insert_context_parts_after_control_parts(listed, {text_user_part("a"), text_user_part("b")});
    const auto& listed_parts = std::get<model::ModelRequest>(listed[0]).parts;
    EXPECT_EQ(listed_parts[c.index], text_user_part("a"));
    EXPECT_EQ(listed_parts[c.index + 1], text_user_part("b"));
  }
}

TEST(FilterMessageInsert, WithoutRequest) {
  Messages one{model::ModelResponse::text("r")};
  insert_context_part_after_control_parts(one, text_user_part("ctx"));
  EXPECT_EQ(one, Messages{model::ModelResponse::text("r")});

  Messages list{model::ModelResponse::text("r")};
  insert_context_parts_after_control_parts(list, {});
  EXPECT_EQ(list.size(), 1u);
  insert_context_parts_after_control_parts(list, {text_user_part("a"), text_user_part("b")});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::get<model::ModelRequest>(list[1]), request_of({text_user_part("a"), text_user_part("b")}));

  Messages request_part;
  insert_request_part_after_control_parts(request_part, text_user_part("ctx"));
  ASSERT_EQ(request_part.size(), 1u);
  EXPECT_EQ(std::get<model::ModelRequest>(request_part[0]), request_of({text_user_part("ctx")}));
}

}  // namespace
}  // namespace quorvantis::filters::message
