#include "quorvantis/filters/media_upload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "quorvantis/async/oneshot.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/filters/media_policy.hpp"
#include "quorvantis/filters/media_testing.hpp"

namespace quorvantis::filters::upload {
namespace {

using base::Json;
using context::ModelCapability;
using namespace media_testing;

// Records every upload and answers each from `answer`; in the delayed mode the answer comes from
// a thread of its own after a short wait, so the filter resumes away from where it started.
class RecordingUploader final : public MediaUploader {
 public:
  using Answer = std::function<MediaUploadResult(const MediaUploadRequest&, std::size_t index)>;

  explicit RecordingUploader(Answer answer, bool delayed = false) : answer_(std::move(answer)), delayed_(delayed) {}
  ~RecordingUploader() override {
    for (auto& thread : threads_) thread.join();
  }

  boost::asio::awaitable<MediaUploadResult> upload(MediaUploadRequest request) override {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = calls_.size();
      calls_.push_back(request);
    }
    MediaUploadResult result = answer_(request, index);
    if (!delayed_) co_return result;
    auto [sender, receiver] = async::oneshot<MediaUploadResult>();
    {
      std::lock_guard lock(mutex_);
      threads_.emplace_back([sender = std::move(sender), result = std::move(result)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        (void)sender.send(std::move(result));
      });
    }
    auto received = co_await receiver.recv();
    co_return std::move(received.value());
  }

  std::vector<MediaUploadRequest> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Answer answer_;
  bool delayed_;
  mutable std::mutex mutex_;
  std::vector<MediaUploadRequest> calls_;
  std::vector<std::thread> threads_;
};

model::ContentPart uploaded_part(std::size_t index) {
  return model::ResourceRef{"resource://upload/" + std::to_string(index), "image/png", "image", {}};
}

MediaUploadResult answer_with_refs(const MediaUploadRequest&, std::size_t index) { return uploaded_part(index); }

context::AgentContext by_reference(std::set<ModelCapability> capabilities) {
  context::AgentContext context;
  context.model_config.capabilities = std::move(capabilities);
  return context;
}

Messages upload_all(Messages messages, const context::AgentContext& context, MediaUploaderPtr uploader) {
  return async::block_on(media_upload_filter(std::move(messages), context::AgentRunState{}, context, uploader));
}

TEST(MediaUploadFilter, PromptPayloadsGoToTheUploader) {
  const auto png = read_limits_fixture("red-1x1.png");
  const std::vector<std::uint8_t> mp4 = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'};
  const auto corrupt = truncated_fixture("red-1x1.png", 20);
  const std::set<ModelCapability> images = {ModelCapability::image_url};

  struct Case {
    const char* name;
    std::set<ModelCapability> capabilities;
    model::ContentPart input;
    bool fails;  // the uploader refuses
    std::vector<std::pair<std::vector<std::uint8_t>, std::string>> received;  // bytes and media type
    model::ContentPart expected;
    base::JsonObject metadata;
  };
  const std::vector<Case> cases = {
      {"neither capability: nothing happens", {ModelCapability::vision}, model::BinaryContent{png, "image/png"}, false,
       {}, model::BinaryContent{png, "image/png"}, {}},
      {"images only: a video stays inline", images, model::BinaryContent{mp4, "video/mp4"}, false, {},
       model::BinaryContent{mp4, "video/mp4"}, {}},
      {"images only: an image is replaced", images, model::BinaryContent{png, "image/png"}, false,
       {{png, "image/png"}}, uploaded_part(0), {{std::string(kMediaUploadedKey), 1}}},
      {"videos: a video is replaced", {ModelCapability::video_url}, model::BinaryContent{mp4, "video/mp4"}, false,
       {{mp4, "video/mp4"}}, uploaded_part(0), {{std::string(kMediaUploadedKey), 1}}},
      {"jpeg declared over png bytes goes as png", images, model::BinaryContent{png, "image/jpeg"}, false,
       {{png, "image/png"}}, uploaded_part(0), {{std::string(kMediaUploadedKey), 1}}},
      {"a data URL's decoded bytes", images, model::DataUrl{data_url_of("image/png", png), "image/png"}, false,
       {{png, "image/png"}}, uploaded_part(0), {{std::string(kMediaUploadedKey), 1}}},
      {"a data URL without base64 stays", images, model::DataUrl{"data:image/png,x", "image/png"}, false, {},
       model::DataUrl{"data:image/png,x", "image/png"},
       {{std::string(kMediaUploadFailuresKey), Json::array({"only base64 data URLs are supported"})}}},
      {"an uploader error keeps the part", images, model::BinaryContent{png, "image/png"}, true, {{png, "image/png"}},
       model::BinaryContent{png, "image/png"},
       {{std::string(kMediaUploadFailuresKey), Json::array({"upload refused"})}}},
      {"a corrupt image is still handed over", images, model::BinaryContent{corrupt, "image/png"}, false,
       {{corrupt, "image/png"}}, uploaded_part(0), {{std::string(kMediaUploadedKey), 1}}},
  };
  for (const auto& c : cases) {
    auto uploader = std::make_shared<RecordingUploader>([&c](const MediaUploadRequest&, std::size_t index) {
      return c.fails ? MediaUploadResult(std::unexpected("upload refused")) : MediaUploadResult(uploaded_part(index));
    });
    const auto out = upload_all(history_of({prompt_of({model::TextContent{"see"}, c.input})}),
                                by_reference(c.capabilities), uploader);
    EXPECT_EQ(out, history_of({prompt_of({model::TextContent{"see"}, c.expected})}, c.metadata)) << c.name;
    const auto calls = uploader->calls();
    ASSERT_EQ(calls.size(), c.received.size()) << c.name;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].data, c.received[i].first) << c.name;
      EXPECT_EQ(calls[i].media_type, c.received[i].second) << c.name;
      EXPECT_EQ(calls[i].preflight.raw_bytes, c.received[i].first.size()) << c.name;
      EXPECT_EQ(calls[i].preflight.corrected_media_type, c.received[i].second) << c.name;
    }
  }
}

TEST(MediaUploadFilter, CorruptPayloadsCarryTheirPreflight) {
  auto uploader = std::make_shared<RecordingUploader>(answer_with_refs);
  upload_all(history_of({prompt_of({model::BinaryContent{truncated_fixture("red-1x1.png", 20), "image/png"}})}),
             by_reference({ModelCapability::image_url}), uploader);
  const auto calls = uploader->calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& preflight = calls[0].preflight;
  EXPECT_TRUE(preflight.corrupt);
  EXPECT_EQ(preflight.corruption_reason, "png payload is missing an IHDR header");
}

TEST(MediaUploadFilter, ToolResultsAreUploadedInOrder) {
  const auto png = read_limits_fixture("red-1x1.png");
  const auto gif = read_limits_fixture("still-40x30.gif");
  const Json png_object{{"data_url", data_url_of("image/png", png)}, {"media_type", "image/png"}};
  const Json gif_object{{"data_url", data_url_of("image/gif", gif)}};
  auto bound_tool = tool_return_of(Json::array({png_object}), "call-2");
  bound_tool.private_metadata[std::string(policy::kGeometryBoundMediaKey)] = true;
  auto bound_prompt = prompt_of({model::BinaryContent{png, "image/png"}});
  bound_prompt.metadata[std::string(policy::kGeometryBoundMediaKey)] = true;
  const Json numeric{{"data_url", 7}, {"inner", gif_object}};

  const Messages history = history_of({tool_return_of(Json::array({png_object, "caption", gif_object})),
                                       tool_return_of(numeric, "call-3"), bound_tool, bound_prompt});
  auto uploader = std::make_shared<RecordingUploader>(answer_with_refs);
  const auto out = upload_all(history, by_reference({ModelCapability::image_url}), uploader);

  auto as_json = [](const model::ContentPart& part) { return base::to_json(part); };
  const Messages expected =
      history_of({tool_return_of(Json::array({as_json(uploaded_part(0)), "caption", as_json(uploaded_part(1))})),
                  tool_return_of(Json{{"data_url", 7}, {"inner", as_json(uploaded_part(2))}}, "call-3"), bound_tool,
                  bound_prompt},
                 {{std::string(kMediaUploadedKey), 3}});
  EXPECT_EQ(out, expected);
  const auto calls = uploader->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].data, png);
  EXPECT_EQ(calls[1].data, gif);
  EXPECT_EQ(calls[1].media_type, "image/gif");
  EXPECT_EQ(calls[2].data, gif);
}

TEST(MediaUploadFilter, UploadsCompletingOnAnotherThreadGiveTheSameList) {
  const auto png = read_limits_fixture("red-1x1.png");
  const Messages history = {
      history_of({prompt_of({model::BinaryContent{png, "image/png"}, model::TextContent{"x"},
                             model::DataUrl{data_url_of("image/png", png), "image/png"}}),
                  tool_return_of(Json::array({Json{{"data_url", data_url_of("image/png", png)}}, "y"}))})
          .front(),
      model::ModelResponse::text("seen"),
      history_of({prompt_of({model::BinaryContent{png, "image/jpeg"}})}).front(),
  };
  auto refuse_second = [](const MediaUploadRequest&, std::size_t index) -> MediaUploadResult {
    if (index == 1) return std::unexpected("busy");
    return uploaded_part(index);
  };
  const auto context = by_reference({ModelCapability::image_url});
  auto at_once = std::make_shared<RecordingUploader>(refuse_second);
  auto later = std::make_shared<RecordingUploader>(refuse_second, true);
  const auto immediate = upload_all(history, context, at_once);
  EXPECT_EQ(upload_all(history, context, later), immediate);
  EXPECT_EQ(std::get<model::ModelRequest>(immediate.back()).metadata,
            (base::JsonObject{{std::string(kMediaUploadedKey), 3},
                              {std::string(kMediaUploadFailuresKey), Json::array({"busy"})}}));
  EXPECT_EQ(later->calls().size(), 4u);
}

TEST(MediaUploadFilter, WithoutAnUploaderNothingChanges) {
  const Messages history = history_of({prompt_of({model::BinaryContent{read_limits_fixture("red-1x1.png"), "image/png"}})});
  EXPECT_EQ(upload_all(history, by_reference({ModelCapability::image_url}), nullptr), history);
}

}  // namespace
}  // namespace quorvantis::filters::upload
