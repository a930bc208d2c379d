#pragma once
// Turning what a caller asked for into what one model can take.

#include <memory>
#include <optional>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/profile.hpp"
#include "quorvantis/model/request_records.hpp"

namespace quorvantis::model {

// A request ready for a wire adapter. `messages` holds the conversation with the instructions
// attached; `normalized_messages` is what the body is built from. Both are shared: when the
// normalization leaves the conversation as it is they are the same list, and when nothing had to
// be attached `messages` is the caller's own shared history.
struct PreparedModelRequest {
  ModelRequestParameters params;
  std::optional<ModelSettings> settings;
  SharedMessages messages;
  SharedMessages normalized_messages;
  ModelProfile profile;
  std::optional<ThinkingSettings> thinking;
  base::Json adaptations = base::Json::object();
  OutputMode output_mode = OutputMode::text;

  // Sets `thinking` to a copy of `params.thinking`.
  PreparedModelRequest with_thinking_from_params() &&;
};

// Adaptation keys and the texts they carry.
inline constexpr std::string_view kAdaptImageOutputFallback = "image_output_fallback";
inline constexpr std::string_view kAdaptImageGenerationToolAdded = "image_generation_tool_added";
inline constexpr std::string_view kAdaptFunctionToolsFiltered = "function_tools_filtered";
inline constexpr std::string_view kAdaptNativeToolsFiltered = "native_tools_filtered";
inline constexpr std::string_view kAdaptNativeToolsDeduplicated = "native_tools_deduplicated";
inline constexpr std::string_view kAdaptJsonSchemaTransformer = "json_schema_transformer";
inline constexpr std::string_view kAdaptMessageNormalization = "message_normalization";

// Prepares a request; never fails. What it changed is recorded in `adaptations`.
PreparedModelRequest prepare_model_request(MessageList messages, const std::optional<ModelSettings>& default_settings,
                                           std::optional<ModelSettings> settings, ModelRequestParameters params,
                                           const ModelProfile& profile);

// The same over a shared history: the history is copied only when an instruction has to be
// attached to it, and otherwise shared by the prepared request.
PreparedModelRequest prepare_model_request(SharedMessages history,
                                           const std::optional<ModelSettings>& default_settings,
                                           std::optional<ModelSettings> settings, ModelRequestParameters params,
                                           const ModelProfile& profile);

// A call as a model receives it: its history is shared as above, and its parameters are copied
// without their tool catalog, which stays shared unless preparation changes it.
PreparedModelRequest prepare_model_request(const ModelCall& call, const std::optional<ModelSettings>& default_settings,
                                           const ModelProfile& profile);

}  // namespace quorvantis::model
