#include "quorvantis/bundles/web/web_read_media.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/base64.hpp"
#include "quorvantis/bundles/media.hpp"
#include "quorvantis/bundles/media_testing.hpp"
#include "quorvantis/bundles/web/web_testing.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/media/codecs.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;
using transport::testing::stub;

using testing::RecordingMediaClient;

struct ReadMediaCall {
  std::optional<HostMediaCapabilities> capabilities{};
  std::shared_ptr<HostMediaUnderstandingClient> client{};
  std::optional<context::ToolRuntimeSnapshot> snapshot{};

  tools::ToolOutcome operator()(std::string url, std::optional<std::string> instructions = std::nullopt) const {
    tools::ToolContext context = testing::web_test_context();
    if (capabilities) context.dependencies.insert(*capabilities);
    if (client) context.dependencies.insert(HostMediaUnderstandingClientHandle{client});
    if (snapshot) context.dependencies.insert(*snapshot);
    Json arguments = {{"url", std::move(url)}};
    if (instructions) arguments["instructions"] = *instructions;
    return async::block_on(read_media_tool()->call(std::move(context), std::move(arguments)));
  }
};

std::string read_media_png() {
  const auto png = media::encode_png(media::blank_image(4, 4, 3)).value();
  return std::string(png.begin(), png.end());
}

HostMediaCapabilities read_media_all_native() {
  HostMediaCapabilities capabilities;
  capabilities.model_id = "vision-model";
  capabilities.image = capabilities.video = capabilities.audio = true;
  return capabilities;
}

std::string read_media_feedback(const tools::ToolOutcome& outcome) {
  EXPECT_FALSE(outcome.has_value());
  if (outcome.has_value()) return {};
  EXPECT_EQ(outcome.error().kind(), tools::ToolError::Kind::feedback) << outcome.error().display();
  return outcome.error().message();
}

TEST(ReadMediaTool, ClassifiesBySignatureTypeAndExtension) {
  testing::web_script("/octet", read_media_png(), "application/octet-stream");
  testing::web_script("/page", "<html></html>", "text/html");
  testing::web_script("/paper", "%PDF-1.7", "application/pdf");
  testing::web_script("/blob", "\x01\x02\x03", std::nullopt);
  testing::web_script("/sound", "ID3 not a known signature", std::nullopt);

  const auto image = ReadMediaCall{read_media_all_native()}(stub().url("/octet"));
  ASSERT_TRUE(image.has_value()) << image.error().display();
  EXPECT_EQ(image->value["media_kind"], "image");
  EXPECT_EQ(image->value["media_type"], "image/png");

  EXPECT_EQ(read_media_feedback(ReadMediaCall{}(stub().url("/page"))),
            unsupported_media_message(MediaClass::text, stub().url("/page")));
  EXPECT_EQ(unsupported_media_message(MediaClass::text, "u"),
            "URL appears to be text or web content rather than image, video, or audio media: u. Use `scrape` for web "
            "pages or `fetch` for text resources.");
  EXPECT_EQ(read_media_feedback(ReadMediaCall{}(stub().url("/paper"))),
            fmt::format("URL appears to be a document rather than image, video, or audio media: {}. Use `download`, "
                        "then run a document conversion workflow or inspect the local file with `view` when "
                        "supported.",
                        stub().url("/paper")));
  for (const std::string path : {"/blob", "/sound"}) {
    EXPECT_EQ(read_media_feedback(ReadMediaCall{}(stub().url(path))),
              fmt::format("URL media type could not be identified as image, video, or audio: {}. Use `download` to "
                          "save the resource, inspect the local file type, then use `view` if it is supported media.",
                          stub().url(path)));
  }
}

TEST(ReadMediaTool, SizeFormatAndStatus) {
  stub().script("/big.jpg", Json::array({{{"status", 200},
                                          {"headers", Json::array({Json::array({"Content-Type", "image/jpeg"})})},
                                          {"repeat", {{"data", std::string(1024, 'j')}, {"count", 21 * 1024}}}}}));
  EXPECT_EQ(read_media_feedback(ReadMediaCall{}(stub().url("/big.jpg"))),
            "Image URL is too large to inline (22020096 bytes). Maximum supported inline size is 20971520 bytes. Use "
            "`download` to save it, then inspect a smaller or converted local file with `view`.");

  stub().script("/huge.mp4", Json::array({{{"status", 200},
                                           {"headers", Json::array({Json::array({"Content-Type", "video/mp4"})})},
                                           {"repeat", {{"data", std::string(1024, 'v')}, {"count", 60 * 1024}}}}}));
  EXPECT_EQ(read_media_feedback(ReadMediaCall{}(stub().url("/huge.mp4"))),
            "response exceeds configured 52428800 byte limit. Use a narrower request, head_only=true, download, or a "
            "tool with larger streaming/storage support.");

  testing::web_script("/logo.svg", "<svg/>", "image/svg+xml");
  EXPECT_EQ(read_media_feedback(ReadMediaCall{read_media_all_native()}(stub().url("/logo.svg"))),
            fmt::format("unsupported image format 'image/svg+xml' for {}. Supported formats: image/gif, image/jpeg, "
                        "image/png, image/webp. Use `download`, convert the image to a supported format, then "
                        "inspect it with `view`.",
                        stub().url("/logo.svg")));

  testing::web_script("/private.png", read_media_png(), "image/png", 403);
  EXPECT_EQ(read_media_feedback(ReadMediaCall{}(stub().url("/private.png"))),
            fmt::format("HTTP status 403 while reading media URL {}. Verify the URL, authentication, and whether the "
                        "media resource exists.",
                        stub().url("/private.png")));

  testing::web_script("/choices.png", read_media_png(), "image/png", 300);
  const auto accepted = ReadMediaCall{read_media_all_native()}(stub().url("/choices.png"));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().display();
  EXPECT_EQ(accepted->value["status"], 300);
}

TEST(ReadMediaTool, NativeImageAttachedUncompressed) {
  const std::string png = read_media_png();
  testing::web_script("/pic.png", png, "image/png");
  context::ToolRuntimeSnapshot snapshot;
  snapshot.model_config.max_image_bytes = 5 * 1024 * 1024;
  snapshot.model_config.max_image_dimension = 2048;
  const std::string url = stub().url("/pic.png");
  const auto result = ReadMediaCall{read_media_all_native(), nullptr, snapshot}(url, "  count the pixels ");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->value, (Json{{"success", true},
                                 {"url", url},
                                 {"final_url", url},
                                 {"status", 200},
                                 {"content_type", "image/png"},
                                 {"content_length", png.size()},
                                 {"media_kind", "image"},
                                 {"media_type", "image/png"},
                                 {"native_supported", true},
                                 {"model_id", "vision-model"},
                                 {"message", "The image is attached in a provider-native media message."},
                                 {"instructions", "  count the pixels "},
                                 {"compressed", false},
                                 {"original_bytes", png.size()},
                                 {"inline_bytes", png.size()}}));
  EXPECT_EQ(result->model_content, Json("The image is attached in the user message."));
  const Json metadata(result->private_metadata);
  EXPECT_EQ(metadata,
            (Json{{"quorvantis_tool_return_content_parts",
                   Json::array({{{"kind", "data_url"},
                                 {"data_url", "data:image/png;base64," + base::base64_encode(png)},
                                 {"media_type", "image/png"}}})},
                  {"quorvantis_tool_return_prompt",
                   fmt::format("The read_media tool loaded remote image URL `{}`. Inspect the attached media and "
                               "answer accordingly.\n\nAnalysis instructions:\ncount the pixels",
                               url)}}));

  const auto blank = ReadMediaCall{read_media_all_native()}(url, "   ");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->value["instructions"], "   ");
  EXPECT_EQ(blank->private_metadata.at("quorvantis_tool_return_prompt"),
            fmt::format("The read_media tool loaded remote image URL `{}`. Inspect the attached media and answer "
                        "accordingly.",
                        url));
}

TEST(ReadMediaTool, FallbackWithoutNativeSupport) {
  testing::web_script("/a.png", read_media_png(), "image/png");
  testing::web_script("/clip", "\x1A\x45\xDF\xA3 webm", std::nullopt);
  testing::web_script("/voice", "not a signature", "audio/mpeg");
  for (const auto& [path, kind] : {std::pair{"/a.png", "image"}, {"/clip", "video"}, {"/voice", "audio"}}) {
    EXPECT_EQ(read_media_feedback(ReadMediaCall{}(stub().url(path))),
              fmt::format("The active model does not advertise native support for this remote {} URL and no "
                          "HostMediaUnderstandingClientHandle fallback adapter is configured. Configure a fallback "
                          "adapter, switch to a media-capable model, or use `download` followed by local `view` on a "
                          "supported file.",
                          kind))
        << path;
  }

  MediaUnderstandingResponse answer;
  answer.success = true;
  answer.media_kind = "audio";
  answer.content = "a voice";
  auto client = std::make_shared<RecordingMediaClient>(answer);
  const auto analysed = ReadMediaCall{std::nullopt, client}(stub().url("/voice"), "who speaks");
  ASSERT_TRUE(analysed.has_value()) << analysed.error().display();
  EXPECT_EQ(analysed->value["content"], "a voice");
  ASSERT_EQ(client->requests.size(), 1u);
  EXPECT_EQ(client->requests[0].media_kind, "audio");
  EXPECT_EQ(client->requests[0].url, "data:audio/mpeg;base64," + base::base64_encode("not a signature"));
  EXPECT_EQ(client->requests[0].instructions, "who speaks");

  answer.success = false;
  const ReadMediaCall refusing{std::nullopt, std::make_shared<RecordingMediaClient>(answer)};
  const auto refused = refusing(stub().url("/voice"));
  EXPECT_TRUE(read_media_feedback(refused).starts_with("read_media returned an unsuccessful response: "));
  const auto failing =
      ReadMediaCall{std::nullopt, std::make_shared<RecordingMediaClient>(std::unexpected("analyser down"))}(
          stub().url("/voice"));
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().kind(), tools::ToolError::Kind::execution);
  EXPECT_EQ(failing.error().message(), "analyser down");
}

TEST(ReadMediaTool, VideoSiteUrlsAreNeverFetched) {
  stub().reset();
  for (const std::string_view url : {"https://www.YouTube.com/watch?v=abc", "https://m.youtube.com/watch?v=abc",
                                     "https://youtube.com/shorts/x", "https://youtu.be/abc"}) {
    EXPECT_TRUE(is_youtube_url(parse_web_url(url).value())) << url;
  }
  for (const std::string_view url : {"https://notyoutube.com/x", "https://www.youtu.be.evil.com/x"}) {
    EXPECT_FALSE(is_youtube_url(parse_web_url(url).value())) << url;
  }

  HostMediaCapabilities capabilities;
  capabilities.model_id = "gemini-like";
  capabilities.youtube_url = true;
  // "url" keeps the model's text; what is attached, and "final_url", is the parsed form.
  const struct {
    std::string_view given;
    std::string_view parsed;
  } spellings[] = {
      {"https://M.YouTube.com/watch?v=abc", "https://m.youtube.com/watch?v=abc"},
      {"HTTPS://www.youtube.com:443/a/../watch?v=abc", "https://www.youtube.com/watch?v=abc"},
      {"https://youtu.be/abc", "https://youtu.be/abc"},
  };
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling.given);
    const auto native = ReadMediaCall{capabilities}(std::string(spelling.given));
    ASSERT_TRUE(native.has_value()) << native.error().display();
    const std::string parsed(spelling.parsed);
    EXPECT_EQ(native->value, (Json{{"success", true},
                                   {"url", spelling.given},
                                   {"final_url", parsed},
                                   {"media_kind", "video"},
                                   {"media_type", "video/mp4"},
                                   {"youtube_url", true},
                                   {"native_supported", true},
                                   {"model_id", "gemini-like"},
                                   {"message", "The YouTube URL is attached in a provider-native media message."},
                                   {"instructions", nullptr}}));
    EXPECT_EQ(native->model_content, Json("The video URL is attached in the user message."));
    EXPECT_EQ(Json(native->private_metadata),
              (Json{{"quorvantis_tool_return_content_parts",
                     Json::array({{{"kind", "file_url"}, {"url", parsed}, {"media_type", "video/mp4"}}})},
                    {"quorvantis_tool_return_prompt",
                     fmt::format("The read_media tool loaded remote video URL `{}`. Inspect the attached media and "
                                 "answer accordingly.",
                                 parsed)}}));
  }

  MediaUnderstandingResponse answer;
  answer.success = true;
  auto client = std::make_shared<RecordingMediaClient>(answer);
  const ReadMediaCall with_client{std::nullopt, client};
  ASSERT_TRUE(with_client("https://youtu.be/abc", "summarise").has_value());
  ASSERT_EQ(client->requests.size(), 1u);
  EXPECT_EQ(client->requests[0], (MediaUnderstandingRequest{"video", "https://youtu.be/abc", "summarise"}));

  EXPECT_EQ(read_media_feedback(ReadMediaCall{}("https://youtu.be/abc")),
            "The active model does not advertise native YouTube URL support and no HostMediaUnderstandingClientHandle "
            "fallback adapter is configured. Use a direct downloadable video/audio URL, configure a fallback adapter, "
            "or provide a local downloaded file to `view`.");
  EXPECT_TRUE(stub().requests().empty());
}

}  // namespace
}  // namespace quorvantis::bundles
