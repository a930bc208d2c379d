#include "quorvantis/filters/tool_args.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/filters/message.hpp"

namespace quorvantis::filters::tool_args {

namespace {

// Read the way the adapters read arguments a peer sends, so that nothing they accepted becomes the
// note here.
bool tool_args_text_unusable(std::string_view text) {
  return !text.empty() && !base::parse_json_lenient(base::trim_white_space(text)).has_value();
}

template <class Part>
auto* repairable_tool_arguments(Part& part) {
  using Arguments = std::conditional_t<std::is_const_v<Part>, const model::ToolArguments, model::ToolArguments>;
  if (auto* call = std::get_if<model::ToolCallPart>(&part)) return static_cast<Arguments*>(&call->arguments);
  if (auto* provider_call = std::get_if<model::ProviderToolCallPart>(&part)) {
    return static_cast<Arguments*>(&provider_call->call.arguments);
  }
  return static_cast<Arguments*>(nullptr);
}

template <class Part>
bool needs_repair(Part& part) {
  auto* arguments = repairable_tool_arguments(part);
  return arguments && tool_arguments_unusable(*arguments);
}

}  // namespace

bool tool_arguments_unusable(const model::ToolArguments& arguments) {
  const auto& value = arguments.value();
  if (const auto* parsed = std::get_if<model::ToolArguments::Parsed>(&value)) {
    return parsed->value.is_string() && tool_args_text_unusable(parsed->value.get_ref<const std::string&>());
  }
  if (const auto* raw = std::get_if<model::ToolArguments::RawJsonString>(&value)) {
    return tool_args_text_unusable(raw->text);
  }
  // Not parsed again: the adapter has already judged this text.
  return !std::get<model::ToolArguments::Invalid>(value).raw.empty();
}

std::vector<model::ModelMessage> tool_args_filter(std::vector<model::ModelMessage> messages) {
  std::size_t repaired = 0;
  for (auto& message : messages) {
    auto* response = std::get_if<model::ModelResponse>(&message);
    // A response with nothing to repair keeps sharing its parts.
    if (!response || std::ranges::none_of(std::as_const(response->parts), needs_repair<const model::ModelResponsePart>)) {
      continue;
    }
    for (auto& part : response->parts.mutate()) {
      if (!needs_repair(part)) continue;
      auto* arguments = repairable_tool_arguments(part);
      *arguments = model::ToolArguments::parsed(base::Json{{std::string(kToolArgsNoteKey), kToolArgsNote}});
      ++repaired;
    }
  }
  if (repaired != 0) message::request_metadata_mut(messages)[std::string(kToolArgsRepairedKey)] = repaired;
  return messages;
}

}  // namespace quorvantis::filters::tool_args
