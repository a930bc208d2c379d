#include "quorvantis/model/messages.hpp"
#include "quorvantis/base/record_codec.hpp"

#include <utility>

namespace quorvantis::model {

ModelResponse ModelResponse::text(std::string text) {
  ModelResponse response;
  response.parts.emplace_back(TextPart{std::move(text)});
  return response;
}

std::string ModelResponse::text_output() const {
  std::string output;
  for (const auto& part : parts) {
    if (const auto* text = text_of(part)) output += *text;
  }
  return output;
}

std::vector<ToolCallPart> ModelResponse::tool_calls() const {
  std::vector<ToolCallPart> calls;
  for (const auto& part : parts) {
    if (const auto* call = tool_call_of(part)) calls.push_back(*call);
  }
  return calls;
}

}  // namespace quorvantis::model

QUORVANTIS_DEFINE_RECORD(quorvantis::model::CachePoint);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::TextContent);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ImageUrl);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::FileUrl);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::BinaryContent);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ResourceRef);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::DataUrl);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ContentPart);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::SystemPromptPart);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::UserPromptPart);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::RetryPromptPart);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::InstructionPart);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ModelRequestPart);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ModelRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ModelResponse);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ModelMessage);
