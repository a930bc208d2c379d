// Context-overflow healing of a history before a retry.

#include <fmt/format.h>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/runtime/history/retry_recovery.hpp"

namespace quorvantis::runtime::overflow {

const std::string_view kMediaReminder =
    "<system-reminder>Media content was removed during retry recovery because the previous request "
    "exceeded the model context limit. If the media is still needed, ask the user to attach it again or "
    "inspect it with a focused tool call.</system-reminder>";
const std::string_view kAssistantMediaReminder =
    "<system-reminder>Assistant media content was removed during retry recovery because the previous "
    "request exceeded the model context limit.</system-reminder>";

namespace {

constexpr std::size_t kThreshold = 500;
constexpr std::size_t kKeptHead = 200;
constexpr std::size_t kKeptTail = 200;

// Case matters: providers send these in lower case, and only those are treated as media.
bool is_media_type(std::string_view media_type) {
  return media_type.starts_with("image/") || media_type.starts_with("video/");
}

std::string content_text(const base::Json& content) {
  return content.is_string() ? content.get<std::string>() : base::dump_json(content);
}

// Truncates the value's text in place when it is too long; returns the original count then.
std::optional<std::size_t> truncate_value(base::Json& value) {
  const std::string text = content_text(value);
  const std::size_t chars = base::utf8_scalar_count(text);
  if (chars <= kThreshold) return std::nullopt;
  value = truncate_tool_content(text);
  return chars;
}

bool is_media_object(const base::Json::object_t& object) {
  if (const auto kind = object.find("kind"); kind != object.end() && kind->second.is_string()) {
    const auto& name = kind->second.get_ref<const std::string&>();
    if (name == "image" || name == "video" || name == "image_url") return true;
  }
  const auto media_type = object.find("media_type");
  if (media_type == object.end() || !media_type->second.is_string() ||
      !is_media_type(media_type->second.get_ref<const std::string&>())) {
    return false;
  }
  return object.contains("data") || object.contains("data_url") || object.contains("url") ||
         object.contains("uri");
}

bool replace_media_content(model::ContentPart& part) {
  const bool media = std::visit(
      [](const auto& content) {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, model::ImageUrl>) {
          return true;
        } else if constexpr (std::is_same_v<T, model::FileUrl> || std::is_same_v<T, model::BinaryContent> ||
                             std::is_same_v<T, model::DataUrl> || std::is_same_v<T, model::ResourceRef>) {
          return is_media_type(content.media_type);
        } else {
          return false;
        }
      },
      part);
  if (media) part = model::TextContent{std::string(kMediaReminder)};
  return media;
}

bool truncate_tool_returns(std::vector<model::ModelMessage>& messages) {
  bool changed = false;
  for (auto& message : messages) {
    auto* request = std::get_if<model::ModelRequest>(&message);
    if (!request) continue;
    for (auto& part : request->parts.mutate()) {
      auto* tool_return = std::get_if<model::ToolReturnPart>(&part);
      if (!tool_return) continue;
      const auto original = truncate_value(tool_return->content.mutate());
      if (!original) continue;
      tool_return->metadata[std::string(kTruncatedKey)] = true;
      tool_return->metadata[std::string(kOriginalCharsKey)] = static_cast<std::uint64_t>(*original);
      if (tool_return->user_content) truncate_value(*tool_return->user_content);
      changed = true;
    }
  }
  return changed;
}

bool replace_media(std::vector<model::ModelMessage>& messages) {
  bool changed = false;
  for (auto& message : messages) {
    if (auto* request = std::get_if<model::ModelRequest>(&message)) {
      for (auto& part : request->parts.mutate()) {
        if (auto* prompt = std::get_if<model::UserPromptPart>(&part)) {
          for (auto& content : prompt->content) changed |= replace_media_content(content);
        } else if (auto* tool_return = std::get_if<model::ToolReturnPart>(&part)) {
          changed |= replace_media_value(tool_return->content.mutate());
        }
      }
    } else {
      for (auto& part : std::get<model::ModelResponse>(message).parts.mutate()) {
        const auto* file = std::get_if<model::FilePart>(&part);
        if (file && is_media_type(file->media_type)) {
          part = model::TextPart{std::string(kAssistantMediaReminder)};
          changed = true;
        }
      }
    }
  }
  return changed;
}

}  // namespace

std::string truncate_tool_content(std::string_view text) {
  const std::size_t chars = base::utf8_scalar_count(text);
  if (chars <= kThreshold) return std::string(text);
  const std::string_view head = base::utf8_prefix_scalars(text, kKeptHead);
  const std::string_view tail = text.substr(base::utf8_prefix_scalars(text, chars - kKeptTail).size());
  return fmt::format("{}\n[... {} chars truncated ...]\n{}", head, chars - kKeptHead - kKeptTail, tail);
}

bool replace_media_value(base::Json& value) {
  if (value.is_array()) {
    bool changed = false;
    for (auto& element : value) changed |= replace_media_value(element);
    return changed;
  }
  if (!value.is_object()) return false;
  if (is_media_object(value.get_ref<const base::Json::object_t&>())) {
    value = std::string(kMediaReminder);
    return true;
  }
  bool changed = false;
  for (auto& entry : value.get_ref<base::Json::object_t&>()) changed |= replace_media_value(entry.second);
  return changed;
}

bool heal_context_overflow_history(std::vector<model::ModelMessage>& messages) {
  const bool truncated = truncate_tool_returns(messages);
  const bool replaced = replace_media(messages);
  return truncated || replaced;
}

}  // namespace quorvantis::runtime::overflow
