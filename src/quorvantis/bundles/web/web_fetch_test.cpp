#include "quorvantis/bundles/web/web_fetch.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/base64.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/media.hpp"
#include "quorvantis/bundles/web/web_testing.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"
#include "quorvantis/media/codecs.hpp"
#include "quorvantis/model/media.hpp"
#include "quorvantis/transport/http_stub_testing.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;
using transport::testing::stub;

// One fetch call as the registry makes it, with the dependencies a test chooses.
struct FetchCall {
  std::optional<context::ToolRuntimeSnapshot> snapshot{};
  std::optional<HostMediaCapabilities> capabilities{};
  std::shared_ptr<environment::testing::ScriptedEnvironmentProvider> provider{};

  tools::ToolOutcome operator()(Json arguments) const {
    tools::ToolContext context = testing::web_test_context();
    if (snapshot) context.dependencies.insert(*snapshot);
    if (capabilities) context.dependencies.insert(*capabilities);
    if (provider) context.dependencies.insert(EnvironmentHandle{provider});
    return async::block_on(fetch_tool()->call(std::move(context), std::move(arguments)));
  }
  tools::ToolOutcome get(std::string_view path) const { return (*this)({{"url", stub().url(path)}}); }
};

context::ToolRuntimeSnapshot fetch_snapshot(std::uint64_t max_image_bytes, std::uint64_t max_image_dimension) {
  context::ToolRuntimeSnapshot snapshot;
  snapshot.model_config.max_image_bytes = max_image_bytes;
  snapshot.model_config.max_image_dimension = max_image_dimension;
  return snapshot;
}

void fetch_script(std::string_view path, std::string_view body, std::optional<std::string_view> content_type,
                  int status = 200) {
  Json headers = Json::array();
  if (content_type) headers.push_back(Json::array({"Content-Type", *content_type}));
  stub().script(path, Json::array({{{"status", status},
                                    {"headers", headers},
                                    {"body_base64", base::base64_encode(body)}}}));
}

std::string fetch_bytes_of(const media::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Noise, so that the encoded image does not compress away.
media::Image fetch_noise_image(std::uint32_t side) {
  auto image = media::blank_image(side, side, 3);
  std::uint32_t state = 12345;
  for (auto& pixel : image.pixels) {
    state = state * 1103515245 + 12345;
    pixel = static_cast<std::uint8_t>(state >> 16);
  }
  return image;
}

// A JPEG of noise padded with a comment segment to exactly `size` bytes.
std::string fetch_jpeg_of_size(std::size_t size) {
  std::string jpeg = fetch_bytes_of(media::encode_jpeg(fetch_noise_image(24), 75).value());
  EXPECT_LT(jpeg.size() + 4, size);
  const std::size_t segment = size - jpeg.size();  // FF FE, a two-byte length, the comment
  std::string comment = {'\xFF', '\xFE', static_cast<char>((segment - 2) >> 8), static_cast<char>((segment - 2) & 0xFF)};
  comment.append(segment - 4, 'c');
  jpeg.insert(2, comment);
  return jpeg;
}

TEST(FetchTool, HeadOnlyReportsStatusesWithoutFailing) {
  stub().script("/missing", Json::array({{{"status", 404}, {"body", "gone"}}}));
  const auto head = FetchCall{}({{"url", stub().url("/missing")}, {"head_only", true}});
  ASSERT_TRUE(head.has_value()) << head.error().display();
  EXPECT_EQ(head->value, (Json{{"success", false},
                               {"url", stub().url("/missing")},
                               {"final_url", stub().url("/missing")},
                               {"status", 404},
                               {"content_type", nullptr},
                               {"content_length", 4}}));
  const auto get = FetchCall{}.get("/missing");
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().kind(), tools::ToolError::Kind::feedback);
  EXPECT_EQ(get.error().message(),
            fmt::format("HTTP 404 returned for {}. Verify the URL, authentication, and whether the resource exists. "
                        "Use head_only=true if you only need availability metadata.",
                        stub().url("/missing")));

  stub().script("/no-head", Json::array({{{"status", 405}, {"body", ""}},
                                         {{"status", 200},
                                          {"headers", Json::array({Json::array({"Content-Type", "text/csv"})})},
                                          {"body", "a,b"}}}));
  const auto fallback = FetchCall{}({{"url", stub().url("/no-head")}, {"head_only", true}});
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->value["status"], 200);
  EXPECT_EQ(fallback->value["content_type"], "text/csv");
  EXPECT_EQ(fallback->value["content_length"], 3);
  EXPECT_FALSE(fallback->value.contains("content"));
}

TEST(FetchTool, TextAndBinaryByTypeAndBytes) {
  const std::string png = fetch_bytes_of(media::encode_png(media::blank_image(4, 4, 3)).value());
  fetch_script("/untyped.png", png, std::nullopt);
  fetch_script("/octet", "plain ütf-8", "application/octet-stream");
  fetch_script("/empty", "", std::nullopt);

  const auto binary = FetchCall{}.get("/untyped.png");
  ASSERT_TRUE(binary.has_value());
  EXPECT_EQ(binary->value["binary"], true);
  EXPECT_EQ(binary->value["message"], "binary content is available through download or media tools");
  EXPECT_FALSE(binary->value.contains("content"));

  const auto octet = FetchCall{}.get("/octet");
  ASSERT_TRUE(octet.has_value());
  EXPECT_EQ(octet->value["content"], "plain ütf-8");
  EXPECT_EQ(octet->value["total_length"], 11);
  EXPECT_EQ(octet->value["truncated"], false);

  const auto empty = FetchCall{}.get("/empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->value["content"], "");
  EXPECT_EQ(empty->value["total_length"], 0);
  EXPECT_EQ(empty->value["content_type"], nullptr);
}

TEST(FetchTool, InvalidBytesBecomeReplacementCharactersAsPythonDecodes) {
  const std::string latin1 = "caf\xE9 na\xEFve \xFF\xFE \xE2\x82 end \xF0\x9F\x98";
  fetch_script("/latin1", latin1, "text/html; charset=iso-8859-1");
  const auto result = FetchCall{}.get("/latin1");
  ASSERT_TRUE(result.has_value());
  std::string hex;
  for (const char c : latin1) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  const std::string python = testing::web_test_shell(fmt::format(
      "'{}' -c 'import json,sys; print(json.dumps(bytes.fromhex(sys.argv[1]).decode(\"utf-8\", \"replace\")))' {}",
      QUORVANTIS_TEST_PYTHON, hex));
  ASSERT_FALSE(python.empty());
  EXPECT_EQ(result->value["content"], Json::parse(python));
}

TEST(FetchTool, LongPageIsCutAndSavedWhole) {
  std::string page;
  for (int i = 0; page.size() < 60000; ++i) page += fmt::format("line {} of a long page\n", i);
  fetch_script("/long", page, "text/plain");
  FetchCall call;
  call.provider = std::make_shared<environment::testing::ScriptedEnvironmentProvider>(
      "scripted", environment::testing::ScriptedEnvironmentProvider::Script{});
  const auto result = call.get("/long");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->value["truncated"], true);
  EXPECT_EQ(result->value["total_length"], page.size());
  EXPECT_TRUE(result->value["tips"].get<std::string>().starts_with(fmt::format("Output too large ({} chars)", page.size())));
  EXPECT_EQ(call.provider->files().read_text_now(result->value["output_file_path"].get<std::string>()).value(), page);
}

TEST(FetchTool, ConfiguredLimitBelowTwoMebibytesHasNoEffect) {
  FetchCall call;
  call.snapshot = context::ToolRuntimeSnapshot{};
  call.snapshot->tool_config.fetch_max_inline_binary_bytes = 1000;
  fetch_script("/mid", std::string(5000, 'm'), "text/plain");
  fetch_script("/over", std::string(kDefaultFetchMaxBytes + 1, 'o'), "text/plain");
  EXPECT_TRUE(call.get("/mid").has_value());
  const auto over = call.get("/over");
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().message().starts_with("response exceeds configured 2097152 byte limit."));
}

TEST(FetchTool, ImageAttachedAsFetchedGoldenResult) {
  const std::string png = fetch_bytes_of(media::encode_png(media::blank_image(4, 4, 3)).value());
  fetch_script("/shot", png, "IMAGE/PNG");
  FetchCall call;
  call.snapshot = fetch_snapshot(0, 0);
  const auto result = call.get("/shot");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->value, (Json{{"success", true},
                                 {"url", stub().url("/shot")},
                                 {"final_url", stub().url("/shot")},
                                 {"status", 200},
                                 {"content_type", "IMAGE/PNG"},
                                 {"content_length", png.size()},
                                 {"media_type", "image/png"},
                                 {"binary", true},
                                 {"message", "The image is attached in a provider-native media message."},
                                 {"compressed", false},
                                 {"original_bytes", png.size()},
                                 {"inline_bytes", png.size()}}));
  EXPECT_EQ(result->model_content, Json("The image is attached in the user message."));
  EXPECT_EQ(result->private_metadata.at("quorvantis_tool_return_content_parts"),
            Json::array({{{"kind", "data_url"},
                          {"data_url", "data:image/png;base64," + base::base64_encode(png)},
                          {"media_type", "image/png"}}}));
  EXPECT_EQ(result->private_metadata.at("quorvantis_tool_return_prompt"),
            "The fetch tool loaded an image from the requested URL. Inspect the attached image and answer "
            "accordingly.");
}

TEST(FetchTool, ImageOverTheByteBudgetIsProcessed) {
  const std::string jpeg = fetch_jpeg_of_size(4000);
  ASSERT_EQ(jpeg.size(), 4000u);
  fetch_script("/big.jpg", jpeg, "image/jpeg");
  FetchCall call;
  call.snapshot = fetch_snapshot(4000, 16);
  const auto result = call.get("/big.jpg");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->value["compressed"], true);
  EXPECT_EQ(result->value["original_bytes"], 4000);
  EXPECT_LE(result->value["inline_bytes"].get<std::uint64_t>(), 3000u);

  // What the model receives, decoded by Python and named by `file`.
  const std::string data_url =
      result->private_metadata.at("quorvantis_tool_return_content_parts")[0]["data_url"].get<std::string>();
  const std::string media_type = result->value["media_type"];
  const std::string prefix = "data:" + media_type + ";base64,";
  ASSERT_TRUE(data_url.starts_with(prefix));
  base::testing::ScratchDir scratch("fetch_image");
  const auto encoded_path = scratch.path() / "image.b64";
  const auto image_path = scratch.path() / "image";
  std::ofstream(encoded_path) << data_url.substr(prefix.size());
  testing::web_test_shell(fmt::format("'{}' -c 'import base64,sys; open(sys.argv[2], \"wb\").write(base64.b64decode(open(sys.argv[1]).read(), validate=True))' '{}' '{}'",
                          QUORVANTIS_TEST_PYTHON, encoded_path.string(), image_path.string()));
  EXPECT_EQ(testing::web_test_shell(fmt::format("file --brief --mime-type '{}'", image_path.string())), media_type);
  std::ifstream in(image_path, std::ios::binary);
  const std::string decoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(decoded.size(), result->value["inline_bytes"].get<std::uint64_t>());
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(decoded.data()), decoded.size());
  const auto dimensions = model::detect_image_dimensions(bytes, model::detect_media_kind(bytes));
  ASSERT_TRUE(dimensions.has_value());
  EXPECT_LE(dimensions->width, 16u);
  EXPECT_LE(dimensions->height, 16u);
}

TEST(FetchTool, ImagesAModelCannotTakeGiveTheBinaryResult) {
  const std::string png = fetch_bytes_of(media::encode_png(fetch_noise_image(8)).value());
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>)";
  fetch_script("/text-model.png", png, "image/png");
  fetch_script("/drawing.svg", svg, "image/svg+xml; charset=utf-8");
  struct Case {
    std::string path;
    HostMediaCapabilities capabilities;
  };
  const std::vector<Case> cases = {
      {"/text-model.png", HostMediaCapabilities{"text-only", false, false, false, false, false}},
      {"/drawing.svg", HostMediaCapabilities{"vision", true, false, false, false, false}},
  };
  for (const auto& c : cases) {
    FetchCall call;
    call.capabilities = c.capabilities;
    call.snapshot = fetch_snapshot(5242880, 8000);
    const auto result = call.get(c.path);
    ASSERT_TRUE(result.has_value()) << c.path;
    EXPECT_EQ(result->value["binary"], true) << c.path;
    EXPECT_EQ(result->value["message"], "binary content is available through download or media tools");
    EXPECT_TRUE(result->private_metadata.empty()) << c.path;
  }
  // The same PNG for a model that takes images is attached.
  FetchCall vision;
  vision.capabilities = cases[1].capabilities;
  const auto attached = vision.get("/text-model.png");
  ASSERT_TRUE(attached.has_value());
  EXPECT_TRUE(attached->private_metadata.contains("quorvantis_tool_return_content_parts"));
}

}  // namespace
}  // namespace quorvantis::bundles
