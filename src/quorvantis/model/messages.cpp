#include "quorvantis/model/messages.hpp"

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

namespace quorvantis::base {

template struct Codec<model::ContentPart>;
template struct Codec<model::ModelRequestPart>;
template struct Codec<model::ModelRequest>;
template struct Codec<model::ModelResponse>;
template struct Codec<model::ModelMessage>;

}  // namespace quorvantis::base
