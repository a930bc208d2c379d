#include "quorvantis/filters/media_compress.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/filters/media_policy.hpp"
#include "quorvantis/filters/media_walk.hpp"
#include "quorvantis/filters/message.hpp"
#include "quorvantis/media/compression.hpp"

namespace quorvantis::filters::compression {

namespace asio = boost::asio;
namespace images = media::compression;

namespace {

constexpr std::string_view kSystemReminderOpening = "<system-reminder>";

struct MediaCompressLimits {
  std::uint64_t max_inline_base64_bytes = 0;
  std::uint64_t max_image_dimension = 0;

  bool within(std::span<const std::uint8_t> bytes) const {
    return images::image_within_model_limits(bytes, max_inline_base64_bytes, max_image_dimension);
  }
};

// The failure reasons of one kind of content part.
struct ContentImageReasons {
  std::string_view processing_failed;
  std::string_view exceeded_limit;
};

bool declared_or_detected_image(std::string_view media_type, std::span<const std::uint8_t> bytes) {
  return media_type.starts_with("image/") || model::is_image_kind(model::detect_media_kind(bytes));
}

// Re-encodes a content part's image on the blocking pool when it is over the limits, and returns
// what should replace its bytes. Nothing when it is within them, or when it could not be made to
// fit: the part is then a reminder and `tally` says why.
asio::awaitable<std::optional<images::CompressedImage>> compress_content_image(
    model::ContentPart& part, std::span<const std::uint8_t> bytes, std::string_view declared_media_type,
    const MediaCompressLimits& limits, const ContentImageReasons& reasons, CompressionOutcome& tally) {
  if (limits.within(bytes)) co_return std::nullopt;
  auto process = [&] {
    return images::compress_image_to_model_limit(bytes, limits.max_inline_base64_bytes, limits.max_image_dimension,
                                                 declared_media_type);
  };
  auto result = co_await async::blocking::run(std::move(process));
  if (!result) {
    tally += CompressionOutcome::replaced(media_failure_record(reasons.processing_failed, result.error()));
    part = model::TextContent{images::compression_failed_message()};
    co_return std::nullopt;
  }
  if (!limits.within(result->data)) {
    const std::uint64_t original_size = bytes.size();
    tally += CompressionOutcome::replaced(media_limit_failure_record(
        reasons.exceeded_limit, original_size, limits.max_inline_base64_bytes, limits.max_image_dimension));
    part = model::TextContent{images::oversized_after_compression_message(
        original_size, limits.max_inline_base64_bytes, limits.max_image_dimension)};
    co_return std::nullopt;
  }
  if (result->changed) ++tally.compressed;
  co_return std::move(*result);
}

asio::awaitable<void> compress_binary_content(model::ContentPart& part, const MediaCompressLimits& limits,
                                              CompressionOutcome& tally) {
  auto& binary = std::get<model::BinaryContent>(part);
  if (!declared_or_detected_image(binary.media_type, binary.data)) co_return;
  static constexpr ContentImageReasons kReasons{kImageProcessingFailed, kProcessedImageExceededModelLimit};
  auto result = co_await compress_content_image(part, binary.data, binary.media_type, limits, kReasons, tally);
  if (!result) co_return;
  binary.data = std::move(result->data);
  binary.media_type = std::move(result->media_type);
}

asio::awaitable<void> compress_data_url_content(model::ContentPart& part, const MediaCompressLimits& limits,
                                                CompressionOutcome& tally) {
  auto& url = std::get<model::DataUrl>(part);
  auto parsed = model::parse_data_url(url.data_url);
  if (!parsed) {
    tally += CompressionOutcome::replaced(media_failure_record(kInvalidDataUrl, parsed.error()));
    part = model::TextContent{images::compression_failed_message()};
    co_return;
  }
  if (!declared_or_detected_image(parsed->media_type, parsed->bytes)) co_return;
  static constexpr ContentImageReasons kReasons{kDataUrlImageProcessingFailed, kProcessedDataUrlExceededModelLimit};
  auto result = co_await compress_content_image(part, parsed->bytes, parsed->media_type, limits, kReasons, tally);
  if (!result) co_return;
  url.data_url = images::data_url(result->media_type, result->data);
  url.media_type = std::move(result->media_type);
}

// Whether anything in a tool value looks like media the walk would inspect; values without any are
// not sent to the blocking pool.
bool tool_value_holds_media(const base::Json& value) {
  if (value.is_array()) return std::ranges::any_of(value, tool_value_holds_media);
  if (!value.is_object()) return false;
  if (const auto url = value.find("data_url"); url != value.end() && url->is_string()) return true;
  const auto type = value.find("media_type");
  const auto data = value.find("data");
  if (type != value.end() && type->is_string() && data != value.end() && data->is_array()) return true;
  return std::ranges::any_of(value, tool_value_holds_media);
}

// What the compression reads: inline payloads of a prompt, media anywhere in a tool return.
bool holds_compressed_media(const ConstMediaSite& site) {
  if (const auto* prompt = site.prompt) {
    return std::ranges::any_of(prompt->content, [](const model::ContentPart& part) {
      return std::holds_alternative<model::BinaryContent>(part) || std::holds_alternative<model::DataUrl>(part);
    });
  }
  return any_tool_return_value(*site.tool_return, tool_value_holds_media);
}

// Only for a tool return the walk picked, so one holding media.
asio::awaitable<void> compress_tool_return(model::ToolReturnPart& tool, const MediaCompressLimits& limits,
                                           CompressionOutcome& tally) {
  const auto stored = tool.private_metadata.find(std::string(kToolReturnContentPartsKey));
  base::Json* stored_parts = stored == tool.private_metadata.end() ? nullptr : &stored->second;
  auto compress_all = [&] {
    const auto [bytes, dimension] = limits;
    CompressionOutcome outcome = compress_tool_value(tool.content.mutate(), bytes, dimension);
    if (tool.user_content) outcome += compress_tool_value(*tool.user_content, bytes, dimension);
    if (stored_parts) outcome += compress_tool_value(*stored_parts, bytes, dimension);
    return outcome;
  };
  tally += co_await async::blocking::run(std::move(compress_all));
}

}  // namespace

CompressionOutcome CompressionOutcome::replaced(base::Json failure) {
  CompressionOutcome outcome;
  outcome.failures.push_back(std::move(failure));
  outcome.replacements = 1;
  return outcome;
}

CompressionOutcome& CompressionOutcome::operator+=(CompressionOutcome other) {
  failures.insert(failures.end(), std::make_move_iterator(other.failures.begin()),
                  std::make_move_iterator(other.failures.end()));
  compressed += other.compressed;
  replacements += other.replacements;
  return *this;
}

base::Json media_failure_record(std::string_view reason, std::string_view error) {
  return base::Json{{"reason", reason}, {"error", error}};
}

base::Json media_limit_failure_record(std::string_view reason, std::uint64_t original_size,
                                      std::uint64_t max_inline_base64_bytes, std::uint64_t max_image_dimension) {
  return base::Json{{"reason", reason},
                    {"original_size", original_size},
                    {"max_image_bytes", max_inline_base64_bytes},
                    {"max_image_dimension", max_image_dimension}};
}

base::Json system_reminder_object(std::string text) {
  return base::Json{{"type", "system_reminder"}, {"text", std::move(text)}};
}

std::optional<std::vector<std::uint8_t>> json_byte_array(const base::Json& array) {
  if (!array.is_array()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(array.size());
  for (const auto& element : array) {
    std::uint64_t value = 0;
    if (element.is_number_unsigned()) {
      value = element.get<std::uint64_t>();
    } else if (element.is_number_integer() && element.get<std::int64_t>() >= 0) {
      value = static_cast<std::uint64_t>(element.get<std::int64_t>());
    } else {
      return std::nullopt;
    }
    if (value > 255) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

CompressionOutcome compress_tool_value(base::Json& value, std::uint64_t max_inline_base64_bytes,
                                       std::uint64_t max_image_dimension) {
  CompressionOutcome outcome;
  if (value.is_array()) {
    for (auto& element : value) {
      outcome += compress_tool_value(element, max_inline_base64_bytes, max_image_dimension);
    }
    return outcome;
  }
  if (!value.is_object()) return outcome;
  if (const auto url = value.find("data_url"); url != value.end() && url->is_string()) {
    auto result = images::compress_data_url_object(value, max_inline_base64_bytes, max_image_dimension);
    if (result) {
      if (*result) outcome.compressed = 1;
      return outcome;
    }
    if (result.error().starts_with(kSystemReminderOpening)) {
      value = system_reminder_object(std::move(result.error()));
      outcome.replacements = 1;
      return outcome;
    }
    value = system_reminder_object(images::compression_failed_message());
    return CompressionOutcome::replaced(media_failure_record(kToolDataUrlCompressionFailed, result.error()));
  }
  if (auto binary = compress_json_binary_content_object(value, max_inline_base64_bytes, max_image_dimension)) {
    return std::move(*binary);
  }
  for (auto& member : value) {
    outcome += compress_tool_value(member, max_inline_base64_bytes, max_image_dimension);
  }
  return outcome;
}

std::optional<CompressionOutcome> compress_json_binary_content_object(base::Json& object,
                                                                      std::uint64_t max_inline_base64_bytes,
                                                                      std::uint64_t max_image_dimension) {
  if (!object.is_object()) return std::nullopt;
  const auto type = object.find("media_type");
  const auto data = object.find("data");
  if (type == object.end() || !type->is_string() || data == object.end()) return std::nullopt;
  auto bytes = json_byte_array(*data);
  if (!bytes) return std::nullopt;
  const std::string declared = type->get<std::string>();
  if (!declared_or_detected_image(declared, *bytes)) return std::nullopt;

  const MediaCompressLimits limits{max_inline_base64_bytes, max_image_dimension};
  if (limits.within(*bytes)) return CompressionOutcome{};
  auto result =
      images::compress_image_to_model_limit(*bytes, max_inline_base64_bytes, max_image_dimension, declared);
  if (!result) {
    object = system_reminder_object(images::compression_failed_message());
    return CompressionOutcome::replaced(media_failure_record(kJsonBinaryImageCompressionFailed, result.error()));
  }
  if (!limits.within(result->data)) {
    object = system_reminder_object(
        images::oversized_after_compression_message(bytes->size(), max_inline_base64_bytes, max_image_dimension));
    return CompressionOutcome::replaced(media_limit_failure_record(
        kJsonBinaryImageExceededModelLimit, bytes->size(), max_inline_base64_bytes, max_image_dimension));
  }
  object["data"] = result->data;
  object["media_type"] = result->media_type;
  CompressionOutcome outcome;
  if (result->changed) outcome.compressed = 1;
  return outcome;
}

asio::awaitable<std::vector<model::ModelMessage>> media_compress_filter(const context::AgentRunState& run,
                                                                        const context::AgentContext& context,
                                                                        std::vector<model::ModelMessage> messages) {
  const model::MediaPolicy media_policy = policy::media_policy_from_state_and_context(run, context);
  const MediaCompressLimits limits{media_policy.max_inline_base64_bytes.value_or(0),
                                   media_policy.max_image_dimension.value_or(0)};
  if (limits.max_inline_base64_bytes == 0 && limits.max_image_dimension == 0) co_return messages;

  CompressionOutcome tally;
  for (const auto& site : media_sites(messages, MediaSites::unbound, holds_compressed_media)) {
    if (!site.prompt) {
      co_await compress_tool_return(*site.tool_return, limits, tally);
      continue;
    }
    for (auto& content : site.prompt->content) {
      if (std::holds_alternative<model::BinaryContent>(content)) {
        co_await compress_binary_content(content, limits, tally);
      } else if (std::holds_alternative<model::DataUrl>(content)) {
        co_await compress_data_url_content(content, limits, tally);
      }
    }
  }

  if (tally.compressed == 0 && tally.replacements == 0 && tally.failures.empty()) co_return messages;
  auto& metadata = message::request_metadata_mut(messages);
  if (tally.compressed > 0) metadata[std::string(kMediaCompressedKey)] = tally.compressed;
  if (tally.replacements > 0) metadata[std::string(kMediaCompressionReplacementsKey)] = tally.replacements;
  if (!tally.failures.empty()) {
    metadata[std::string(kMediaCompressionFailuresKey)] = base::Json(std::move(tally.failures));
  }
  co_return messages;
}

bool any_tool_return_value(const model::ToolReturnPart& tool, const std::function<bool(const base::Json&)>& holds) {
  // A text holds no media, so its value is not read (nor built from a borrowed text).
  if ((!tool.content.is_string() && holds(tool.content)) || (tool.user_content && holds(*tool.user_content))) return true;
  const auto stored = tool.private_metadata.find(kToolReturnContentPartsKey);
  return stored != tool.private_metadata.end() && holds(stored->second);
}

}  // namespace quorvantis::filters::compression
