#include "quorvantis/bundles/media.hpp"
#include "quorvantis/bundles/media_testing.hpp"

#include <cstdio>
#include <fstream>
#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/base64.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"
#include "quorvantis/media/codecs.hpp"
#include "quorvantis/model/media.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;
using environment::testing::ScriptedEnvironmentProvider;
using tools::ToolError;

constexpr std::string_view kContentPartsKey = "quorvantis_tool_return_content_parts";
constexpr std::string_view kPromptKey = "quorvantis_tool_return_prompt";
const std::string kJpegHead("\xFF\xD8\xFF\xE0", 4);

using testing::RecordingMediaClient;

MediaUnderstandingResponse media_analysis(bool success) {
  return MediaUnderstandingResponse{success, "video", "data:", "analyser-1", "a cat walks by", false, {}};
}

struct MediaCall {
  std::shared_ptr<ScriptedEnvironmentProvider> provider =
      std::make_shared<ScriptedEnvironmentProvider>("scripted", ScriptedEnvironmentProvider::Script{});
  tools::ToolContext tool_context;
  context::ToolConfig config;

  MediaCall& file(const std::string& path, std::string bytes) {
    EXPECT_TRUE(provider->files().write_text_now(path, std::move(bytes)).has_value());
    return *this;
  }
  // Inserted the way the agent's hook inserts them before a call.
  MediaCall& capabilities(HostMediaCapabilities value) {
    tool_context.dependencies.insert(std::move(value));
    return *this;
  }
  MediaCall& client(std::shared_ptr<HostMediaUnderstandingClient> value) {
    tool_context.dependencies.insert(HostMediaUnderstandingClientHandle{std::move(value)});
    return *this;
  }
  MediaCall& model_limits(std::uint64_t max_image_bytes, std::uint64_t max_image_dimension) {
    context::ToolRuntimeSnapshot snapshot;
    snapshot.model_config.max_image_bytes = max_image_bytes;
    snapshot.model_config.max_image_dimension = max_image_dimension;
    tool_context.dependencies.insert(std::move(snapshot));
    return *this;
  }

  tools::ToolOutcome read(const std::string& path, std::optional<std::string> instructions = std::nullopt,
                          std::optional<std::uint64_t> size = std::nullopt) {
    environment::FileStat stat;
    stat.is_file = true;
    stat.size = size ? *size : provider->files().read_bytes_now(path, 0, std::nullopt).value().size();
    return async::block_on(
        read_media_file(tool_context, provider, ViewMediaArgs{path, std::move(instructions)}, stat, config));
  }
};

HostMediaCapabilities all_media_native() { return HostMediaCapabilities{"model-x", true, true, true, false, false}; }

TEST(ViewMediaPaths, FormatSize) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 bytes"},         {1023, "1023 bytes"},       {1024, "1.0 KB"},     {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.00 MB"},       {1100000, "1.05 MB"}, {20971520, "20.00 MB"},
      {10485761, "10.00 MB"}, {std::numeric_limits<std::uint64_t>::max(), "175921860444.15 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(ViewMediaPaths, ExtensionAndKind) {
  struct Case {
    std::string path;
    std::optional<std::string> extension;
    ViewPathKind kind;
  };
  const std::vector<Case> cases = {
      {".env", std::nullopt, ViewPathKind::other},
      {"dir/.env", std::nullopt, ViewPathKind::other},
      {"archive.PDF", "pdf", ViewPathKind::pdf},
      {"notes.", "", ViewPathKind::other},
      {"a\\b.png", "png", ViewPathKind::image},
      {"a.d/README", std::nullopt, ViewPathKind::other},
      {"src/main.RS", "rs", ViewPathKind::text},
      {"report.xlsx", "xlsx", ViewPathKind::document},
      {"clip.MKV", "mkv", ViewPathKind::video},
      {"song.m4a", "m4a", ViewPathKind::audio},
      {"data.bin", "bin", ViewPathKind::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extension(c.path), c.extension) << c.path;
    EXPECT_EQ(classify_view_path(c.path), c.kind) << c.path;
  }
}

TEST(ViewMediaFiles, MediaTypesByExtensionAndContent) {
  struct Case {
    std::string path;
    std::string bytes;
    std::string media_type;  // attached type, or empty when refused
  };
  const std::string png(reinterpret_cast<const char*>("\x89PNG\r\n\x1a\n"), 8);
  const std::vector<Case> cases = {
      {"clip.mp4", "not looked at", "video/mp4"},
      {"clip.mkv", png, "video/x-matroska"},  // video never goes through the image checks
      {"song.mp3", "id3", "audio/mpeg"},
      {"song.m4a", "ftyp", "audio/mp4"},
      {"photo.png", kJpegHead + "rest", "image/jpeg"},
      {"photo.jpg", "unknown bytes", "image/jpeg"},
      {"scan.bmp", "BM....", ""},
      {"favicon.ico", std::string("\0\0\1\0", 4), ""},
  };
  for (const auto& c : cases) {
    MediaCall call;
    call.file(c.path, c.bytes).capabilities(all_media_native());
    const auto result = call.read(c.path);
    if (c.media_type.empty()) {
      ASSERT_FALSE(result.has_value()) << c.path;
      const auto type = *image_media_type(c.path);
      EXPECT_EQ(result.error().kind(), ToolError::Kind::feedback);
      EXPECT_EQ(result.error().message(),
                fmt::format("unsupported image format '{}' for {}. Supported formats: image/gif, image/jpeg, "
                            "image/png, image/webp. Convert the image to a supported format and retry.",
                            type, c.path));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.path << ": " << result.error().display();
    EXPECT_EQ(result->value["media_type"], c.media_type) << c.path;
    const Json& part = result->private_metadata.at(std::string(kContentPartsKey)).at(0);
    EXPECT_EQ(part, (Json{{"data_url", fmt::format("data:{};base64,{}", c.media_type, base::base64_encode(c.bytes))},
                          {"kind", "data_url"},
                          {"media_type", c.media_type}}))
        << c.path;
  }
}

TEST(ViewMediaFiles, NativeResultGolden) {
  MediaCall call;
  call.file("shots/cat.gif", "GIF89a......").capabilities(all_media_native());
  const auto result = call.read("shots/cat.gif", "  count the cats ");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->value, (Json{{"success", true},
                                 {"file_path", "shots/cat.gif"},
                                 {"media_kind", "image"},
                                 {"media_type", "image/gif"},
                                 {"native_supported", true},
                                 {"model_id", "model-x"},
                                 {"message", "The image is attached in a provider-native media message."},
                                 {"instructions", "  count the cats "},
                                 {"compressed", false},
                                 {"original_bytes", 12},
                                 {"inline_bytes", 12}}));
  EXPECT_EQ(result->private_metadata.at(std::string(kPromptKey)),
            "The view tool loaded local image file `shots/cat.gif` through the active environment. Inspect the "
            "attached media and answer accordingly.\n\nAnalysis instructions:\ncount the cats");
  EXPECT_FALSE(result->app_value || result->model_content || result->user_content);
  EXPECT_TRUE(result->metadata.empty());
}

TEST(ViewMediaFiles, BlankInstructionsAddNoPromptSection) {
  MediaCall call;
  call.file("a.mp3", "x").capabilities(HostMediaCapabilities{std::nullopt, false, false, true, false, false});
  const auto result = call.read("a.mp3", " \t ");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->value["instructions"], " \t ");
  EXPECT_EQ(result->value["model_id"], nullptr);
  EXPECT_EQ(result->private_metadata.at(std::string(kPromptKey)),
            "The view tool loaded local audio file `a.mp3` through the active environment. Inspect the attached "
            "media and answer accordingly.");
}

TEST(ViewMediaFiles, InlineLimitIsCheckedBeforeAnyRead) {
  const std::uint64_t limit = context::ToolConfig{}.view_max_inline_image_bytes;
  MediaCall exact;
  exact.file("big.jpg", kJpegHead + std::string(limit - kJpegHead.size(), 'x')).capabilities(all_media_native());
  const auto read = exact.read("big.jpg");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->value["inline_bytes"], limit);
  EXPECT_EQ(exact.provider->calls("read_bytes"), 1);

  MediaCall over;
  over.file("big.jpg", "x").capabilities(all_media_native());
  const auto refused = over.read("big.jpg", std::nullopt, limit + 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ToolError::Kind::feedback);
  EXPECT_EQ(refused.error().message(),
            "Image file is too large to inline (20.00 MB). Maximum supported inline size is 20.00 MB. Use a smaller "
            "file, compress it first, or use a provider/tool that supports larger media resources.");
  EXPECT_TRUE(over.provider->call_log().empty());
}

TEST(ViewMediaFiles, NativeFallbackOrRefusal) {
  struct Case {
    std::string name;
    std::string path;
    std::optional<HostMediaCapabilities> capabilities;
    std::optional<std::expected<MediaUnderstandingResponse, std::string>> client;
    // "native", "client", or the error kind.
    std::string outcome;
    std::size_t client_calls;
  };
  const HostMediaCapabilities images_only{"m", true, false, false, false, false};
  const std::vector<Case> cases = {
      {"flag and client", "a.mp4", all_media_native(), media_analysis(true), "native", 0},
      {"video flag false", "a.mp4", images_only, media_analysis(true), "client", 1},
      {"image flag true beside a client", "a.png", images_only, media_analysis(true), "native", 0},
      {"no capabilities", "a.wav", std::nullopt, media_analysis(true), "client", 1},
      {"unsuccessful answer as it is", "a.mp4", std::nullopt, media_analysis(false), "client", 1},
      {"client error", "a.mp4", images_only, std::unexpected(std::string("analyser offline")), "execution", 1},
      {"neither", "a.mp4", std::nullopt, std::nullopt, "feedback", 0},
      {"flag false, no client", "a.ogg", images_only, std::nullopt, "feedback", 0},
  };
  for (const auto& c : cases) {
    MediaCall call;
    call.file(c.path, "\x89PNG\r\n\x1a\n....");
    if (c.capabilities) call.capabilities(*c.capabilities);
    std::shared_ptr<RecordingMediaClient> client;
    if (c.client) call.client(client = std::make_shared<RecordingMediaClient>(*c.client));
    const auto result = call.read(c.path, "focus");
    EXPECT_EQ(client ? client->requests.size() : 0, c.client_calls) << c.name;
    if (c.outcome == "native") {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(result->value["native_supported"], true) << c.name;
    } else if (c.outcome == "client") {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(result->value, base::to_json(c.client->value())) << c.name;
      EXPECT_TRUE(result->private_metadata.empty()) << c.name;
      const auto& request = client->requests.at(0);
      const std::string kind(c.path.ends_with("wav") ? "audio" : "video");
      const std::string type(c.path.ends_with("wav") ? "audio/wav" : "video/mp4");
      EXPECT_EQ(base::to_json(request),
                base::to_json(MediaUnderstandingRequest{kind, fmt::format("data:{};base64,iVBORw0KGgouLi4u", type),
                                                        "focus"}))
          << c.name;
    } else if (c.outcome == "execution") {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind(), ToolError::Kind::execution);
      EXPECT_EQ(result.error().message(), "analyser offline");
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind(), ToolError::Kind::feedback);
      const std::string kind(c.path.ends_with("ogg") ? "audio" : "video");
      EXPECT_EQ(result.error().message(),
                fmt::format("The active model does not advertise native support for this local {} file and no "
                            "HostMediaUnderstandingClientHandle fallback adapter is configured. Configure a fallback "
                            "adapter, switch to a media-capable model, or use a file conversion/transcription "
                            "workflow.",
                            kind));
    }
  }
}

TEST(ViewMediaFiles, ReadFailureIsTheEnvironmentError) {
  MediaCall call;
  call.capabilities(all_media_native());
  const auto result = call.read("missing.png", std::nullopt, 10);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ToolError::Kind::feedback);
  EXPECT_TRUE(result.error().message().starts_with("environment resource not found: ")) << result.error().message();
}

// Runs a command and gives its standard output.
std::string media_test_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(ViewMediaFiles, WideImageIsCompressedWithinTheModelLimits) {
  const media::Image pixels = media::blank_image(600, 150, 3);
  const media::Bytes png = media::encode_png(pixels).value();
  MediaCall call;
  call.file("wide.png", std::string(png.begin(), png.end())).capabilities(all_media_native()).model_limits(0, 200);
  const auto result = call.read("wide.png");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->value["compressed"], true);
  EXPECT_EQ(result->value["original_bytes"], png.size());
  const Json& part = result->private_metadata.at(std::string(kContentPartsKey)).at(0);
  const std::string media_type = part["media_type"];
  EXPECT_EQ(result->value["media_type"], media_type);
  EXPECT_NE(media_type, "image/png");
  const std::string url = part["data_url"];
  const std::string prefix = fmt::format("data:{};base64,", media_type);
  ASSERT_TRUE(url.starts_with(prefix));
  EXPECT_EQ(result->value["inline_bytes"], base::base64_decode(url.substr(prefix.size())).value().size());

  // An outside reader names what was attached: Python's base64 decodes it and `file` reads it.
  base::testing::ScratchDir scratch("view-media");
  const auto encoded = scratch.path() / "payload.b64";
  const auto decoded = scratch.path() / "payload";
  std::ofstream(encoded) << url.substr(prefix.size());
  media_test_output(fmt::format("python3 -c 'import base64,sys; open(sys.argv[2],\"wb\").write(base64.b64decode("
                             "open(sys.argv[1]).read(), validate=True))' {} {}",
                             encoded.string(), decoded.string()));
  EXPECT_EQ(media_test_output(fmt::format("file -b --mime-type {}", decoded.string())), media_type + "\n");
  const std::string description = media_test_output(fmt::format("file -b {}", decoded.string()));
  std::smatch size;
  ASSERT_TRUE(std::regex_search(description, size, std::regex(R"(, (\d+)x(\d+))"))) << description;
  EXPECT_LE(std::stoul(size[1]), 200u) << description;
  EXPECT_LE(std::stoul(size[2]), 200u) << description;
}

TEST(ViewMediaFiles, NoSnapshotOrNoLimitsAttachesTheImageUnchanged) {
  const media::Bytes png = media::encode_png(media::blank_image(600, 150, 3)).value();
  for (const bool with_snapshot : {false, true}) {
    MediaCall call;
    call.file("wide.png", std::string(png.begin(), png.end())).capabilities(all_media_native());
    if (with_snapshot) call.model_limits(0, 0);
    const auto result = call.read("wide.png");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->value["compressed"], false);
    EXPECT_EQ(result->value["media_type"], "image/png");
    EXPECT_EQ(result->value["inline_bytes"], result->value["original_bytes"]);
  }
}

TEST(HostMediaServices, ResponseJsonKeepsFieldOrderAndSkipsEmptyMetadata) {
  MediaUnderstandingResponse response = media_analysis(true);
  EXPECT_EQ(base::to_json_text(response),
            R"({"success":true,"media_kind":"video","url":"data:","model_id":"analyser-1",)"
            R"("content":"a cat walks by","truncated":false})");
  EXPECT_EQ(base::to_json(response).size(), 6u);
  response.metadata.emplace("frames", 12);
  EXPECT_EQ(base::to_json(response).size(), 7u);
  EXPECT_EQ(base::to_json(response)["metadata"], (Json{{"frames", 12}}));
}

}  // namespace
}  // namespace quorvantis::bundles
