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

namespace {

constexpr std::string_view kFiveMinutes = "5m";
constexpr std::string_view kOneHour = "1h";

}  // namespace

void Codec<model::CachePointTtl>::write(Writer& writer, model::CachePointTtl ttl) {
  writer.value(ttl == model::CachePointTtl::one_hour ? kOneHour : kFiveMinutes);
}

Decoded<model::CachePointTtl> Codec<model::CachePointTtl>::read(const Json& value) {
  // TODO: shared unit-variant reader
  return std::unexpected(DecodeError{"unimplemented"});
}

}  // namespace quorvantis::base
