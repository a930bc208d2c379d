#include "quorvantis/filters/message.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/record.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/runtime/request/request_parts.hpp"

namespace quorvantis::filters::message {

std::optional<std::string> metadata_text(const base::JsonObject& metadata, std::string_view key) {
  auto found = metadata.find(std::string(key));
  if (found == metadata.end()) return std::nullopt;
  const base::Json& value = found->second;
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_array()) {
    bool first = true;
    for (const auto& element : value) {
      if (!element.is_string()) continue;
      if (!first) text += '\n';
      text += element.get_ref<const std::string&>();
      first = false;
    }
  } else {
    text = base::dump_json(value);
  }
  if (base::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

std::vector<std::string> metadata_string_array(const base::JsonObject& metadata, std::string_view key) {
  auto found = metadata.find(std::string(key));
  if (found == metadata.end()) return {};
  const base::Json& value = found->second;
  if (value.is_string()) return {value.get<std::string>()};
  if (!value.is_array()) return {base::dump_json(value)};
  std::vector<std::string> strings;
  for (const auto& element : value) {
    if (element.is_string()) strings.push_back(element.get<std::string>());
  }
  return strings;
}

std::optional<std::uint64_t> metadata_count(const base::JsonObject& metadata, std::string_view key) {
  auto found = metadata.find(std::string(key));
  if (found == metadata.end()) return std::nullopt;
  const auto& value = found->second;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::vector<model::ContentPart>> metadata_content_parts(const base::JsonObject& metadata,
                                                                      std::string_view key) {
  auto found = metadata.find(std::string(key));
  if (found == metadata.end() || !found->second.is_array()) return std::nullopt;
  auto parts = base::from_json<std::vector<model::ContentPart>>(found->second);
  if (!parts || parts->empty()) return std::nullopt;
  return std::move(*parts);
}

base::JsonObject& request_metadata_mut(Messages& messages) {
  if (messages.empty() || !std::holds_alternative<model::ModelRequest>(messages.back())) {
    messages.emplace_back(model::ModelRequest{});
  }
  return std::get<model::ModelRequest>(messages.back()).metadata.mutate();
}

void record_filter_order(Messages& messages, std::string_view name) {
  auto& metadata = request_metadata_mut(messages);
  auto [entry, inserted] = metadata.try_emplace(std::string(kFilterOrderKey), base::Json::array());
  if (entry->second.is_array()) entry->second.push_back(std::string(name));
}

model::ModelRequestPart text_user_part(std::string text) {
  model::UserPromptPart part;
  part.content.emplace_back(model::TextContent{std::move(text)});
  return part;
}

Parts build_steering_parts(std::vector<std::string> steering) {
  std::string lines;
  for (const auto& message : steering) {
    auto trimmed = base::trim_white_space(message);
    if (trimmed.empty()) continue;
    if (!lines.empty()) lines += '\n';
    lines += fmt::format(kSteeringLine, trimmed);
  }
  if (lines.empty()) return {};
  Parts parts;
  parts.push_back(text_user_part(fmt::format(kSteeringBlock, lines)));
  return parts;
}

Parts build_original_request_parts(std::optional<std::vector<model::ContentPart>> original) {
  if (!original || original->empty()) return {};
  Parts parts;
  if (original->size() == 1) {
    if (auto* text = std::get_if<model::TextContent>(&original->front())) {
      parts.push_back(text_user_part(fmt::format(kOriginalRequestBlock, text->text)));
      return parts;
    }
  }
  parts.push_back(text_user_part(std::string(kOriginalRequestOpening)));
  model::UserPromptPart content;
  content.content = std::move(*original);
  parts.emplace_back(std::move(content));
  parts.push_back(text_user_part(std::string(kOriginalRequestClosing)));
  return parts;
}

Parts build_previous_assistant_reference_parts(const std::optional<std::string>& text) {
  if (!text) return {};
  auto trimmed = base::trim_white_space(*text);
  if (trimmed.empty()) return {};
  Parts parts;
  parts.push_back(text_user_part(fmt::format(kPreviousAssistantBlock, trimmed)));
  return parts;
}

namespace {

void append_restored_parts(Parts& to, Parts from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

Parts build_restored_request_parts(std::optional<std::vector<model::ContentPart>> original,
                                   const std::optional<std::string>& previous, std::vector<std::string> steering) {
  Parts parts;
  parts.push_back(text_user_part(std::string(kContextRestoredNotice)));
  append_restored_parts(parts, build_previous_assistant_reference_parts(previous));
  append_restored_parts(parts, build_original_request_parts(std::move(original)));
  append_restored_parts(parts, build_steering_parts(std::move(steering)));
  return parts;
}

Parts build_handoff_request_parts(std::string summary, std::optional<std::vector<model::ContentPart>> original,
                                  const std::optional<std::string>& previous, std::vector<std::string> steering) {
  Parts parts = build_previous_assistant_reference_parts(previous);
  append_restored_parts(parts, build_original_request_parts(std::move(original)));
  parts.push_back(text_user_part(std::move(summary)));
  append_restored_parts(parts, build_steering_parts(std::move(steering)));
  parts.push_back(text_user_part(std::string(kContextRestoredNotice)));
  parts.push_back(text_user_part(std::string(kHandoffReminder)));
  return parts;
}

namespace {

model::ModelRequest* newest_request_in(Messages& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (auto* request = std::get_if<model::ModelRequest>(&*it)) return request;
  }
  return nullptr;
}

void append_context_request(Messages& messages, Parts parts) {
  model::ModelRequest request;
  request.parts = std::move(parts);
  messages.emplace_back(std::move(request));
}

}  // namespace

std::size_t request_context_insert_index(const Parts& parts) { return runtime::request_instruction_end_index(parts); }

void insert_context_part_after_control_parts(Messages& messages, model::ModelRequestPart part) {
  auto* request = newest_request_in(messages);
  if (!request) return;
  auto index = runtime::request_instruction_end_index(request->parts);
  request->parts.mutate().insert(request->parts.mutate().begin() + static_cast<std::ptrdiff_t>(index), std::move(part));
}

void insert_context_parts_after_control_parts(Messages& messages, Parts parts) {
  if (parts.empty()) return;
  auto* request = newest_request_in(messages);
  if (!request) return append_context_request(messages, std::move(parts));
  auto index = runtime::request_instruction_end_index(request->parts);
  request->parts.mutate().insert(request->parts.mutate().begin() + static_cast<std::ptrdiff_t>(index),
                        std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
}

void insert_request_part_after_control_parts(Messages& messages, model::ModelRequestPart part) {
  auto* request = newest_request_in(messages);
  if (!request) {
    Parts parts;
    parts.push_back(std::move(part));
    return append_context_request(messages, std::move(parts));
  }
  auto index = runtime::request_instruction_insert_index(request->parts);
  request->parts.mutate().insert(request->parts.mutate().begin() + static_cast<std::ptrdiff_t>(index), std::move(part));
}

}  // namespace quorvantis::filters::message
