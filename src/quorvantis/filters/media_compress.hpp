#pragma once
// The "media_compress" filter: before each request every image in user prompts and tool returns is
// brought within the model's byte and dimension limits. An image within them is judged from its
// length and header alone; one that is not is re-encoded on the blocking pool, and one that cannot
// be made to fit is replaced by a reminder and recorded in the last request's metadata. Parts
// marked geometry-bound are never touched. Running the filter over its own output changes nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::filters::compression {

inline constexpr std::string_view kMediaCompressedKey = "quorvantis_media_compressed";
inline constexpr std::string_view kMediaCompressionReplacementsKey = "quorvantis_media_compression_replacements";
inline constexpr std::string_view kMediaCompressionFailuresKey = "quorvantis_media_compression_failures";
inline constexpr std::string_view kToolReturnContentPartsKey = "quorvantis_tool_return_content_parts";

inline constexpr std::string_view kImageProcessingFailed = "image_processing_failed";
inline constexpr std::string_view kProcessedImageExceededModelLimit = "processed_image_exceeded_model_limit";
inline constexpr std::string_view kInvalidDataUrl = "invalid_data_url";
inline constexpr std::string_view kDataUrlImageProcessingFailed = "data_url_image_processing_failed";
inline constexpr std::string_view kProcessedDataUrlExceededModelLimit = "processed_data_url_exceeded_model_limit";
inline constexpr std::string_view kToolDataUrlCompressionFailed = "tool_data_url_compression_failed";
inline constexpr std::string_view kJsonBinaryImageCompressionFailed = "json_binary_image_compression_failed";
inline constexpr std::string_view kJsonBinaryImageExceededModelLimit = "json_binary_image_exceeded_model_limit";

// Whether `holds` is true of any JSON value a tool return carries media in: its content, its user
// content, or the content parts kept in its private metadata.
bool any_tool_return_value(const model::ToolReturnPart& tool, const std::function<bool(const base::Json&)>& holds);

// What compressing one JSON tool value did.
struct CompressionOutcome {
  std::vector<base::Json> failures;
  std::uint64_t compressed = 0;
  std::uint64_t replacements = 0;

  // One object replaced by a reminder, with its failure record.
  static CompressionOutcome replaced(base::Json failure);
  CompressionOutcome& operator+=(CompressionOutcome other);
  bool operator==(const CompressionOutcome&) const = default;
};

// {"reason": reason, "error": error}.
base::Json media_failure_record(std::string_view reason, std::string_view error);
// {"reason", "original_size", "max_image_bytes", "max_image_dimension"}; the limits are the policy's,
// 0 when unset.
base::Json media_limit_failure_record(std::string_view reason, std::uint64_t original_size,
                                      std::uint64_t max_inline_base64_bytes, std::uint64_t max_image_dimension);

// {"type": "system_reminder", "text": text}: what stands in for removed media inside a tool value.
base::Json system_reminder_object(std::string text);

// Every element a number from 0 to 255 (signed or unsigned); nothing otherwise.
std::optional<std::vector<std::uint8_t>> json_byte_array(const base::Json& array);

// Depth first over a tool value, editing media objects in place. Decodes when an image is over the
// limits, so async callers run it on the blocking pool.
CompressionOutcome compress_tool_value(base::Json& value, std::uint64_t max_inline_base64_bytes,
                                       std::uint64_t max_image_dimension);
// The JSON form of an image binary part ({"data": [bytes], "media_type": ...}); nothing when the
// object is not one.
std::optional<CompressionOutcome> compress_json_binary_content_object(base::Json& object,
                                                                      std::uint64_t max_inline_base64_bytes,
                                                                      std::uint64_t max_image_dimension);

boost::asio::awaitable<std::vector<model::ModelMessage>> media_compress_filter(
    const context::AgentRunState& run, const context::AgentContext& context,
    std::vector<model::ModelMessage> messages);

}  // namespace quorvantis::filters::compression
