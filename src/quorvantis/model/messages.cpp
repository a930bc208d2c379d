#include "quorvantis/model/messages.hpp"

#include <array>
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

// Declaration order: five minutes, one hour.
constexpr std::array<std::string_view, 2> kCachePointTtlNames = {"5m", "1h"};

}  // namespace

void Codec<model::CachePointTtl>::write(Writer& writer, model::CachePointTtl ttl) {
  writer.value(kCachePointTtlNames[static_cast<std::size_t>(ttl)]);
}

Decoded<model::CachePointTtl> Codec<model::CachePointTtl>::read(const Json& value) {
  auto index = model::detail::read_unit_variant(value, kCachePointTtlNames, "CachePointTtl");
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<model::CachePointTtl>(*index);
}

template struct Codec<model::ContentPart>;
template struct Codec<model::ModelRequestPart>;
template struct Codec<model::ModelRequest>;
template struct Codec<model::ModelResponse>;
template struct Codec<model::ModelMessage>;

}  // namespace quorvantis::base
