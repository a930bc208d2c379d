#pragma once
// The "geometry_media" filter. Computer-use screenshots marked geometry-bound must reach the model
// pixel for pixel, so no other media filter touches them. Before each request this filter keeps
// the newest of them that fit the model's image count and byte limits together, drops the older
// ones (from the list and from the stored histories) with their tool returns' references, and
// checks that what stays fits the model exactly as it is; otherwise the request is refused.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::filters::geometry {

inline constexpr std::string_view kGeometrySafetyError =
    "Computer Use safety admission rejected exact geometry-bound media: {}. The screenshot was not transformed or "
    "submitted to the model";

inline constexpr std::string_view kNotExactInlineImage =
    "geometry-bound media must be an exact inline image payload";
inline constexpr std::string_view kByteAccountingOverflowed = "geometry-bound image byte accounting overflowed";
inline constexpr std::string_view kNotStructurallyValidImage =
    "geometry-bound payload is not a supported, structurally valid image";
inline constexpr std::string_view kMimeTypeMismatch =
    "geometry-bound image MIME type does not match its exact bytes";
inline constexpr std::string_view kInvalidDataUrl = "a geometry-bound image data URL is invalid: {}";
inline constexpr std::string_view kDataUrlNotImage = "a geometry-bound data URL does not contain image media";
inline constexpr std::string_view kNoExactInlineImage =
    "a geometry-bound media prompt contains no exact inline image";
inline constexpr std::string_view kNoImageCapability = "the active model does not advertise image capability";
inline constexpr std::string_view kImageCountOverflowed = "geometry-bound image count overflowed";
inline constexpr std::string_view kRetainedCountExceeded =
    "retained geometry-bound image count {} exceeds active model max_images={}";
inline constexpr std::string_view kPromptBytesExceeded =
    "one geometry-bound media prompt requires {} base64 bytes, exceeding active model max_image_bytes={}";
inline constexpr std::string_view kAggregateBytesExceeded =
    "retained geometry-bound images require {} total base64 bytes, exceeding active model hard aggregate limit "
    "max_image_bytes={}";
inline constexpr std::string_view kDimensionExceeded =
    "a geometry-bound image exceeds active model max_image_dimension={}";

// Private-metadata keys by which a tool return refers to its screenshot prompt.
inline constexpr std::string_view kToolReturnPromptKey = "quorvantis_tool_return_prompt";
inline constexpr std::string_view kPromptToolCallIdKey = "tool_call_id";

// One geometry-bound prompt, at its place in the list.
struct GeometryCandidate {
  std::optional<std::string> tool_call_id;
  std::size_t message_index = 0;
  std::size_t part_index = 0;
  std::uint64_t image_count = 0;
  std::uint64_t base64_bytes = 0;
  bool operator==(const GeometryCandidate&) const = default;
};

// The refusal text for a reason.
std::string safety_error(std::string_view reason);

// a + b, or the refusal with `overflow_reason` when the sum passes 64 bits.
std::expected<std::uint64_t, std::string> geometry_checked_add(std::uint64_t a, std::uint64_t b,
                                                              std::string_view overflow_reason);
// 4 × ⌈n / 3⌉, or the byte-accounting refusal when it passes 64 bits.
std::expected<std::uint64_t, std::string> geometry_base64_size(std::uint64_t raw_bytes);

// The geometry-bound prompts in history order, or the refusal for the first one that does not hold
// only exact inline images.
std::expected<std::vector<GeometryCandidate>, std::string> geometry_candidates(
    const std::vector<model::ModelMessage>& messages);

// Whether the retained prompts of `messages` fit the model as they are.
std::expected<void, std::string> admit_retained_geometry_media(const std::vector<GeometryCandidate>& retained,
                                                               const std::vector<model::ModelMessage>& messages,
                                                               const context::ModelConfig& config);

// The admitted list, or the refusal. When prompts were dropped, the list is also copied into the
// run's and the context's histories, and stays there should admission then fail.
std::expected<std::vector<model::ModelMessage>, std::string> geometry_media_admission_filter(
    context::AgentRunState& run, context::AgentContext& context, std::vector<model::ModelMessage> messages);

}  // namespace quorvantis::filters::geometry
