#include "quorvantis/filters/media_preflight.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quorvantis/filters/media_compress.hpp"
#include "quorvantis/filters/media_policy.hpp"
#include "quorvantis/filters/media_testing.hpp"

namespace quorvantis::filters::preflight {
namespace {

using base::Json;
using namespace media_testing;

Messages preflight(const context::AgentContext& context, Messages messages) {
  return media_preflight_filter(context::AgentRunState{}, context, std::move(messages));
}

std::string corrupt_text(std::string_view reason) { return fmt::format(fmt::runtime(kCorruptMediaText), reason); }

model::ContentPart text(std::string value) { return model::TextContent{std::move(value)}; }

const base::JsonObject kBound{{std::string(policy::kGeometryBoundMediaKey), true}};

TEST(MediaPreflightFilter, PromptPayloadsAreCorrectedOrReplaced) {
  const auto png = read_limits_fixture("red-1x1.png");
  const auto photo = read_limits_fixture("photo-300x200.png");
  context::AgentContext no_gif;
  no_gif.model_config.support_gif = false;
  context::AgentContext small_budget;
  small_budget.model_config.max_image_bytes = 1000;

  struct Case {
    const char* name;
    context::AgentContext context;
    model::ContentPart input;
    model::ContentPart expected;
    std::uint64_t replaced;
  };
  const std::vector<Case> cases = {
      {"binary typed jpeg over png bytes", {}, model::BinaryContent{png, "image/jpeg"},
       model::BinaryContent{png, "image/png"}, 0},
      {"data URL typed jpeg over png bytes", {}, model::DataUrl{data_url_of("image/jpeg", png), "image/jpeg"},
       model::DataUrl{data_url_of("image/png", png), "image/png"}, 0},
      {"data URL without a comma", {}, model::DataUrl{"data:image/png;base64", "image/png"},
       text("System reminder: data URL media was removed: data URL is missing a comma separator."), 1},
      {"corrupt and disallowed: the corrupt text", no_gif,
       model::BinaryContent{truncated_fixture("still-40x30.gif", 8), "image/gif"},
       text(corrupt_text("gif payload is missing a logical screen descriptor")), 1},
      {"disallowed only: the policy text", no_gif, model::BinaryContent{read_limits_fixture("still-40x30.gif"), ""},
       text("System reminder: media payload was removed by media policy: gif media is disabled by policy."), 1},
      {"over budget only: the still-exceeded text", small_budget, model::BinaryContent{photo, "image/png"},
       text(std::string(kOverLimitMediaText)), 1},
      {"truncated png", {}, model::BinaryContent{truncated_fixture("red-1x1.png", 20), "image/png"},
       text(corrupt_text("png payload is missing an IHDR header")), 1},
      {"truncated jpeg", {}, model::BinaryContent{truncated_fixture("rows-40x2500.jpg", 4000), "image/jpeg"},
       text(corrupt_text("jpeg payload is missing an end marker")), 1},
      {"truncated webp", {},
       model::DataUrl{data_url_of("image/webp", truncated_fixture("rows-40x2500.webp", 14)), "image/webp"},
       text(corrupt_text("webp payload is missing a supported image header")), 1},
      {"empty payload", {}, model::BinaryContent{{}, "application/pdf"}, text(corrupt_text("media payload is empty")),
       1},
  };
  for (const auto& c : cases) {
    const auto out = preflight(c.context, history_of({prompt_of({c.input})}));
    ASSERT_EQ(out.size(), 1u) << c.name;
    const auto& request = std::get<model::ModelRequest>(out.front());
    EXPECT_EQ(std::get<model::UserPromptPart>(request.parts.at(0)).content, std::vector{c.expected}) << c.name;
    EXPECT_EQ(request.metadata.at(std::string(kMediaPreflightKey)).size(), 1u) << c.name;
    const auto replaced = request.metadata.find(std::string(kMediaReplacementsKey));
    EXPECT_EQ(replaced == request.metadata.end() ? 0 : replaced->second.get<std::uint64_t>(), c.replaced) << c.name;
  }
}

TEST(MediaPreflightFilter, ReportsAreThePreflightsOrTheParseError) {
  const auto png = read_limits_fixture("red-1x1.png");
  const auto out = preflight({}, history_of({prompt_of({model::BinaryContent{png, "image/jpeg"},
                                                        model::DataUrl{"data:image/png;base64", "image/png"}})}));
  const Json reports = std::get<model::ModelRequest>(out.front()).metadata.at(std::string(kMediaPreflightKey));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].at("detected_kind"), "png");
  EXPECT_EQ(reports[0].at("declared_media_type"), "image/jpeg");
  EXPECT_EQ(reports[0].at("corrected_media_type"), "image/png");
  EXPECT_EQ(reports[0].at("media_type_corrected"), true);
  EXPECT_EQ(reports[0].at("dimensions"), (Json{{"height", 1}, {"width", 1}}));
  EXPECT_EQ(reports[1], (Json{{"error", "data URL is missing a comma separator"}}));
}

TEST(MediaPreflightFilter, ToolResultsCountOncePerChangedReturn) {
  const auto png = read_limits_fixture("red-1x1.png");
  const Json broken{{"data_url", data_url_of("image/png", truncated_fixture("red-1x1.png", 20))}};
  const Json reminder = compression::system_reminder_object(corrupt_text("png payload is missing an IHDR header"));

  struct Case {
    const char* name;
    Json input;
    Json expected;
    std::size_t reports;
  };
  const std::vector<Case> cases = {
      {"plain-text data URL", Json{{"data_url", "data:text/plain,hello"}},
       compression::system_reminder_object(
           "System reminder: data URL media was removed: only base64 data URLs are supported."),
       0},
      {"three unacceptable objects", Json{{"a", broken}, {"b", Json::array({broken, broken})}},
       Json{{"a", reminder}, {"b", Json::array({reminder, reminder})}}, 3},
  };
  for (const auto& c : cases) {
    const auto out = preflight({}, history_of({tool_return_of(c.input)}));
    const auto& request = std::get<model::ModelRequest>(out.front());
    EXPECT_EQ(std::get<model::ToolReturnPart>(request.parts.at(0)).content, c.expected) << c.name;
    const auto reports = request.metadata.find(std::string(kMediaPreflightKey));
    EXPECT_EQ(reports == request.metadata.end() ? 0 : reports->second.size(), c.reports) << c.name;
    EXPECT_EQ(request.metadata.at(std::string(kMediaReplacementsKey)), 1) << c.name;
  }

  // The object's own media type is the declared one; the URL is rebuilt only when its type is wrong.
  Json value = Json::array({Json{{"data_url", data_url_of("image/jpeg", png)}, {"media_type", "image/webp"}},
                            Json{{"data_url", data_url_of("image/png", png)}, {"media_type", "image/x"}}});
  const auto outcome = preflight_tool_value(value, model::MediaPolicy{});
  EXPECT_FALSE(outcome.changed);
  ASSERT_EQ(outcome.reports.size(), 2u);
  EXPECT_EQ(outcome.reports[0].at("declared_media_type"), "image/webp");
  EXPECT_EQ(value, (Json::array({Json{{"data_url", data_url_of("image/png", png)}, {"media_type", "image/png"}},
                                 Json{{"data_url", data_url_of("image/png", png)}, {"media_type", "image/png"}}})));
}

TEST(MediaPreflightFilter, NewestMediaStayWithinTheCountLimits) {
  auto images = [](std::size_t count, std::string_view prefix) {
    std::vector<model::ContentPart> parts;
    for (std::size_t i = 0; i < count; ++i) parts.push_back(model::ImageUrl{fmt::format("https://x/{}{}.png", prefix, i)});
    return parts;
  };
  auto videos = [](std::size_t count) {
    std::vector<model::ContentPart> parts;
    for (std::size_t i = 0; i < count; ++i) parts.push_back(model::FileUrl{fmt::format("https://x/{}.mp4", i), "video/mp4"});
    return parts;
  };
  auto dropped = [](std::vector<model::ContentPart> parts, std::size_t count, std::string_view text_template,
                    std::uint64_t limit) {
    for (std::size_t i = 0; i < count; ++i) parts[i] = text(fmt::format(fmt::runtime(text_template), limit));
    return parts;
  };
  context::AgentContext context;
  context.model_config.max_images = 2;
  context.model_config.max_videos = 1;
  const auto five = images(5, "a");
  const auto tool = tool_return_of(Json::array({Json{{"kind", "image_url"}, {"url", "https://x/t.png"}}}));

  struct Case {
    const char* name;
    Messages input;
    Messages expected;
  };
  const std::vector<Case> cases = {
      {"five images, the last two stay",
       Messages{request_of({tool, prompt_of(five)})},
       Messages{request_of({tool, prompt_of(dropped(five, 3, kImageCountText, 2))},
                           {{std::string(kMediaReplacementsKey), 3}})}},
      {"geometry-bound images count first and stay",
       Messages{request_of({prompt_of(images(2, "bound"), kBound)}), model::ModelResponse::text("ok"),
                request_of({prompt_of(five)})},
       Messages{request_of({prompt_of(images(2, "bound"), kBound)}), model::ModelResponse::text("ok"),
                request_of({prompt_of(dropped(five, 5, kImageCountText, 2))}, {{std::string(kMediaReplacementsKey), 5}})}},
      {"videos by max_videos, newest request last",
       Messages{request_of({prompt_of(videos(2))}), request_of({prompt_of(videos(1))})},
       Messages{request_of({prompt_of(dropped(videos(2), 2, kVideoCountText, 1))}),
                request_of({prompt_of(videos(1))}, {{std::string(kMediaReplacementsKey), 2}})}},
  };
  for (const auto& c : cases) EXPECT_EQ(preflight(context, c.input), c.expected) << c.name;
}

TEST(MediaPreflightFilter, NothingToInspectWritesNothing) {
  EXPECT_EQ(preflight({}, Messages{}), Messages{});
  const Messages no_requests = {model::ModelResponse::text("hello")};
  EXPECT_EQ(preflight({}, no_requests), no_requests);
  const Messages text_only = history_of({prompt_of({model::TextContent{"hi"}}), tool_return_of("plain")});
  EXPECT_EQ(preflight({}, text_only), text_only);
  // Nor copies them: a long history's messages keep sharing their parts with the history.
  const auto kept = preflight({}, text_only);
  for (std::size_t i = 0; i < text_only.size(); ++i) {
    if (const auto* request = std::get_if<model::ModelRequest>(&text_only[i])) {
      EXPECT_TRUE(std::get<model::ModelRequest>(kept.at(i)).parts.shares(request->parts)) << i;
    }
  }

  const auto png = read_limits_fixture("red-1x1.png");
  const Messages ending_in_response = {history_of({prompt_of({model::BinaryContent{png, "image/png"}})}).front(),
                                       model::ModelResponse::text("seen")};
  const auto out = preflight({}, ending_in_response);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.at(0), ending_in_response.at(0));
  const auto& added = std::get<model::ModelRequest>(out.at(2));
  EXPECT_TRUE(added.parts.empty());
  EXPECT_EQ(added.metadata.at(std::string(kMediaPreflightKey)).size(), 1u);
  EXPECT_FALSE(added.metadata.contains(std::string(kMediaReplacementsKey)));
}

}  // namespace
}  // namespace quorvantis::filters::preflight
