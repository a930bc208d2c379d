#include "quorvantis/filters/media_upload.hpp"

#include <iterator>
#include <optional>
#include <utility>

#include "quorvantis/base/record.hpp"
#include "quorvantis/filters/media_policy.hpp"
#include "quorvantis/filters/media_walk.hpp"
#include "quorvantis/filters/message.hpp"

namespace quorvantis::filters::upload {

namespace asio = boost::asio;

namespace {

// Hands the request over and records what came back: the part replaced, or the error.
asio::awaitable<std::optional<model::ContentPart>> upload_and_record(MediaUploader& uploader,
                                                                     MediaUploadRequest request,
                                                                     ToolUploadOutcome& outcome) {
  auto result = co_await upload_payload(uploader, std::move(request));
  if (!result) {
    outcome.failures.emplace_back(std::move(result.error()));
    co_return std::nullopt;
  }
  ++outcome.uploaded;
  co_return std::move(*result);
}

}  // namespace

MediaUploadFlags MediaUploadFlags::from_config(const context::ModelConfig& config) {
  return MediaUploadFlags{.images = config.has_capability(context::ModelCapability::image_url),
                          .videos = config.has_capability(context::ModelCapability::video_url)};
}

ToolUploadOutcome& ToolUploadOutcome::operator+=(ToolUploadOutcome other) {
  failures.insert(failures.end(), std::make_move_iterator(other.failures.begin()),
                  std::make_move_iterator(other.failures.end()));
  uploaded += other.uploaded;
  return *this;
}

std::string upload_media_type(const model::MediaPreflight& preflight, std::string_view declared_media_type) {
  return preflight.corrected_media_type ? *preflight.corrected_media_type : std::string(declared_media_type);
}

bool should_upload(const model::MediaPreflight& preflight, std::string_view declared_media_type, bool upload_images,
                   bool upload_videos) {
  const std::string_view type =
      preflight.corrected_media_type ? std::string_view(*preflight.corrected_media_type) : declared_media_type;
  return (upload_images && type.starts_with("image/")) || (upload_videos && type.starts_with("video/"));
}

asio::awaitable<MediaUploadResult> upload_payload(MediaUploader& uploader, MediaUploadRequest request) {
  co_return co_await uploader.upload(std::move(request));
}

asio::awaitable<ToolUploadOutcome> upload_content_part(model::ContentPart& part, const model::MediaPolicy& policy,
                                                       const MediaUploadFlags& flags, MediaUploader& uploader) {
  ToolUploadOutcome outcome;
  std::optional<MediaUploadRequest> request;
  if (const auto* binary = std::get_if<model::BinaryContent>(&part)) {
    auto preflight = model::MediaPreflight::inspect_with_policy(binary->data, binary->media_type, policy);
    if (!should_upload(preflight, binary->media_type, flags.images, flags.videos)) co_return outcome;
    std::string media_type = upload_media_type(preflight, binary->media_type);
    request.emplace(std::move(preflight), binary->data, std::move(media_type));
  } else if (const auto* url = std::get_if<model::DataUrl>(&part)) {
    auto parsed = model::parse_data_url(url->data_url);
    if (!parsed) {
      outcome.failures.emplace_back(std::move(parsed.error()));
      co_return outcome;
    }
    auto preflight = model::MediaPreflight::inspect_with_policy(parsed->bytes, url->media_type, policy);
    if (!should_upload(preflight, url->media_type, flags.images, flags.videos)) co_return outcome;
    std::string media_type = upload_media_type(preflight, url->media_type);
    request.emplace(std::move(preflight), std::move(parsed->bytes), std::move(media_type));
  } else {
    co_return outcome;
  }
  auto uploaded = co_await upload_and_record(uploader, std::move(*request), outcome);
  if (uploaded) part = std::move(*uploaded);
  co_return outcome;
}

asio::awaitable<ToolUploadOutcome> upload_tool_value(base::Json& value, const model::MediaPolicy& policy,
                                                     const MediaUploadFlags& flags, MediaUploader& uploader) {
  ToolUploadOutcome outcome;
  if (!value.is_array() && !value.is_object()) co_return outcome;
  const auto url = value.find("data_url");
  if (value.is_array() || url == value.end() || !url->is_string()) {
    for (auto& element : value) {
      auto inner = co_await upload_tool_value(element, policy, flags, uploader);
      outcome += std::move(inner);
    }
    co_return outcome;
  }
  auto parsed = model::parse_data_url(url->get_ref<const std::string&>());
  if (!parsed) {
    outcome.failures.emplace_back(std::move(parsed.error()));
    co_return outcome;
  }
  const auto declared = value.find("media_type");
  const std::string declared_type =
      declared != value.end() && declared->is_string() ? declared->get<std::string>() : parsed->media_type;
  auto preflight = model::MediaPreflight::inspect_with_policy(parsed->bytes, declared_type, policy);
  if (!should_upload(preflight, declared_type, flags.images, flags.videos)) co_return outcome;
  std::string media_type = upload_media_type(preflight, declared_type);
  MediaUploadRequest request{std::move(preflight), std::move(parsed->bytes), std::move(media_type)};
  auto uploaded = co_await upload_and_record(uploader, std::move(request), outcome);
  if (uploaded) {
    auto json = base::try_to_json(*uploaded);
    value = json ? std::move(*json) : base::Json::object();
  }
  co_return outcome;
}

asio::awaitable<std::vector<model::ModelMessage>> media_upload_filter(std::vector<model::ModelMessage> messages,
                                                                      const context::AgentRunState& run,
                                                                      const context::AgentContext& context,
                                                                      MediaUploaderPtr uploader) {
  const auto flags = MediaUploadFlags::from_config(context.model_config);
  if (!uploader || (!flags.images && !flags.videos)) co_return messages;

  const model::MediaPolicy media_policy = policy::media_policy_from_state_and_context(run, context);
  ToolUploadOutcome tally;
  for (const auto& site : media_sites(messages, MediaSites::unbound)) {
    if (!site.prompt) {
      auto outcome = co_await upload_tool_value(site.tool_return->content.mutate(), media_policy, flags, *uploader);
      tally += std::move(outcome);
      continue;
    }
    for (auto& content : site.prompt->content) {
      auto outcome = co_await upload_content_part(content, media_policy, flags, *uploader);
      tally += std::move(outcome);
    }
  }

  if (tally.uploaded != 0) message::request_metadata_mut(messages)[std::string(kMediaUploadedKey)] = tally.uploaded;
  if (!tally.failures.empty()) {
    message::request_metadata_mut(messages)[std::string(kMediaUploadFailuresKey)] =
        base::Json(std::move(tally.failures));
  }
  co_return messages;
}

}  // namespace quorvantis::filters::upload
