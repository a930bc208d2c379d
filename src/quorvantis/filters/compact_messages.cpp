#include "quorvantis/filters/compact_messages.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/fields.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/filters/message.hpp"
#include "quorvantis/filters/text_cut.hpp"
#include "quorvantis/runtime/retry_recovery.hpp"

namespace quorvantis::filters::compact::messages {

Messages compact_safe_messages(std::span<const model::ModelMessage> history) {
  Messages copy(history.begin(), history.end());
  runtime::openai::heal_openai_item_reference_history(copy);
  return copy;
}

std::optional<std::string> truncate_compact_text(std::string_view text) {
  auto cut = cut_head_tail(text, kCompactTextMaxChars, kCompactTextEdgeChars, kCompactTextEdgeChars);
  if (!cut) return std::nullopt;
  return fmt::format(kHeadTailNote, cut->head, cut->omitted, cut->tail);
}

std::string truncate_compact_chars(std::string_view text, std::size_t limit) {
  const auto head = limit > kHeadNoteReserveChars ? limit - kHeadNoteReserveChars : 0;
  auto cut = cut_head_tail(text, limit, head, 0);
  if (!cut) return std::string(text);
  return fmt::format(kHeadNote, cut->head, cut->omitted);
}

namespace {

// Removes the blocks of one tag. An opening tag without ">" keeps everything from there on; one
// without its closing tag loses only the opening tag itself.
std::string strip_tag_blocks(std::string_view text, std::string_view tag) {
  const std::string open = fmt::format("<{}", tag);
  const std::string close = fmt::format("</{}>", tag);
  std::string kept;
  while (true) {
    const auto at = text.find(open);
    if (at == std::string_view::npos) break;
    kept += text.substr(0, at);
    const auto opening_end = text.find('>', at);
    if (opening_end == std::string_view::npos) {
      text = text.substr(at);
      break;
    }
    const auto closing = text.find(close, opening_end + 1);
    if (closing == std::string_view::npos) {
      text = text.substr(opening_end + 1);
      break;
    }
    text = text.substr(closing + close.size());
  }
  kept += text;
  return kept;
}

}  // namespace

std::optional<std::string> strip_injected_context_text(std::string_view text, TagNames extra) {
  std::vector<std::string_view> tags(kInjectedContextTags.begin(), kInjectedContextTags.end());
  for (const auto& tag : extra) {
    if (base::trim_white_space(tag).empty() || std::ranges::find(tags, tag) != tags.end()) continue;
    tags.emplace_back(tag);
  }
  std::string current(text);
  for (auto tag : tags) current = strip_tag_blocks(current, tag);
  auto trimmed = base::trim_white_space(current);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<model::ContentPart> trim_content_for_compact(model::ContentPart part, TagNames extra) {
  return std::visit(
      [&](auto& content) -> std::optional<model::ContentPart> {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, model::TextContent>) {
          auto text = strip_injected_context_text(content.text, extra);
          if (!text) return std::nullopt;
          return model::TextContent{std::move(*text)};
        } else if constexpr (std::is_same_v<T, model::ImageUrl>) {
          return model::TextContent{fmt::format(kImagePlaceholder, content.url)};
        } else if constexpr (std::is_same_v<T, model::FileUrl>) {
          return model::TextContent{fmt::format(kFilePlaceholder, content.media_type, content.url)};
        } else if constexpr (std::is_same_v<T, model::CachePoint>) {
          return std::nullopt;
        } else {
          return model::TextContent{fmt::format(kRemovedContentPlaceholder, content.media_type)};
        }
      },
      part);
}

namespace {

// The text of a system prompt or instruction without injected blocks, cut to `limit`.
template <class P>
std::optional<model::ModelRequestPart> shrink_instruction_text(P part, TagNames extra, std::size_t limit) {
  auto text = strip_injected_context_text(part.text, extra);
  if (!text) return std::nullopt;
  part.text = truncate_compact_chars(*text, limit);
  return part;
}

// A JSON value whose compact text is too long becomes the shortened text, as a JSON string.
bool shrink_json_value(base::Json& value) {
  auto cut = truncate_compact_text(base::dump_json(value));
  if (!cut) return false;
  value = std::move(*cut);
  return true;
}

std::optional<model::ModelRequestPart> trim_request_part_for_compact(model::ModelRequestPart part, TagNames extra) {
  return std::visit(
      [&](auto& typed) -> std::optional<model::ModelRequestPart> {
        using T = std::decay_t<decltype(typed)>;
        if constexpr (std::is_same_v<T, model::SystemPromptPart> || std::is_same_v<T, model::InstructionPart>) {
          return shrink_instruction_text(std::move(typed), extra, kHistoryTextMaxChars);
        } else if constexpr (std::is_same_v<T, model::UserPromptPart>) {
          std::vector<model::ContentPart> kept;
          for (auto& content : typed.content) {
            auto trimmed = trim_content_for_compact(std::move(content), extra);
            if (trimmed) kept.push_back(std::move(*trimmed));
          }
          if (kept.empty()) return std::nullopt;
          typed.content = std::move(kept);
          return std::move(typed);
        } else if constexpr (std::is_same_v<T, model::ToolReturnPart>) {
          if (shrink_json_value(typed.content.mutate())) typed.metadata[std::string(kCompactTrimmedKey)] = true;
          if (typed.user_content) shrink_json_value(*typed.user_content);
          return std::move(typed);
        } else {
          return std::move(typed);
        }
      },
      part);
}

}  // namespace

std::optional<model::ModelMessage> trim_message_for_compact(model::ModelMessage message, TagNames extra) {
  auto* request = std::get_if<model::ModelRequest>(&message);
  if (!request) return message;
  std::vector<model::ModelRequestPart> kept;
  for (auto& part : request->parts.mutate()) {
    if (auto trimmed = trim_request_part_for_compact(std::move(part), extra)) kept.push_back(std::move(*trimmed));
  }
  if (kept.empty()) return std::nullopt;
  request->parts = std::move(kept);
  return message;
}

std::optional<model::ModelRequestPart> trim_instruction_part_for_replay(model::ModelRequestPart part) {
  if (auto* system = std::get_if<model::SystemPromptPart>(&part)) {
    return shrink_instruction_text(std::move(*system), {}, kReplayTextMaxChars);
  }
  if (auto* instruction = std::get_if<model::InstructionPart>(&part)) {
    return shrink_instruction_text(std::move(*instruction), {}, kReplayTextMaxChars);
  }
  return std::nullopt;
}

bool is_keep_marked(const model::ModelMessage& message) {
  const auto& metadata = std::visit([](const auto& m) -> const base::JsonObject& { return m.metadata; }, message);
  // A "keep" of another type hides the older key rather than falling back to it.
  if (auto keep = metadata.find(std::string(kKeepKey)); keep != metadata.end()) return keep->second.is_string();
  auto legacy = metadata.find(std::string(kLegacyKeepKey));
  return legacy != metadata.end() && legacy->second.is_string();
}

namespace {

base::JsonObject keep_compact_metadata() { return {{std::string(kKeepKey), std::string(kKeepCompact)}}; }

bool holds_context_restored_notice(const model::ModelMessage& message) {
  const auto* request = std::get_if<model::ModelRequest>(&message);
  if (!request) return false;
  return std::ranges::any_of(request->parts, [](const model::ModelRequestPart& part) {
    const auto* prompt = std::get_if<model::UserPromptPart>(&part);
    return prompt && std::ranges::any_of(prompt->content, [](const model::ContentPart& content) {
             const auto* text = std::get_if<model::TextContent>(&content);
             return text && text->text.find(kContextRestoredTag) != std::string::npos;
           });
  });
}

}  // namespace

model::ModelRequest context_restored_request(const context::AgentRunState& run, const context::AgentContext& context) {
  std::optional<std::string> previous;
  if (const auto& own = context.previous_assistant_response_reference;
      own && !base::trim_white_space(*own).empty()) {
    previous = *own;
  } else {
    previous = message::metadata_text(run.metadata, kPreviousAssistantReferenceKey);
  }

  std::optional<std::vector<model::ContentPart>> original;
  if (context.user_prompts && !context.user_prompts->empty()) {
    original.emplace(context.user_prompts->begin(), context.user_prompts->end());
  } else if (auto content = message::metadata_content_parts(run.metadata, kOriginalRequestContentKey)) {
    original = std::move(content);
  } else if (auto text = message::metadata_text(run.metadata, kOriginalRequestKey)) {
    original = std::vector<model::ContentPart>{model::TextContent{std::move(*text)}};
  }

  auto steering = context.steering_messages.empty() ? message::metadata_string_array(run.metadata, kUserSteeringKey)
                                                    : context.steering_messages;

  model::ModelRequest request;
  request.parts = message::build_restored_request_parts(std::move(original), previous, std::move(steering));
  request.run_id = run.run_id;
  request.conversation_id = run.conversation_id;
  request.metadata = keep_compact_metadata();
  return request;
}

Messages build_trimmed_compact_messages(const context::AgentRunState& run, const context::AgentContext& context,
                                        std::span<const model::ModelMessage> history, std::size_t keep) {
  auto safe = compact_safe_messages(history);
  if (keep == 0 || keep >= safe.size()) return safe;

  const auto older = safe.size() - keep;
  Messages result;
  for (std::size_t i = 0; i < older; ++i) {
    if (is_keep_marked(safe[i])) result.push_back(std::move(safe[i]));
  }
  for (std::size_t i = older; i < safe.size(); ++i) {
    if (auto trimmed = trim_message_for_compact(std::move(safe[i]), context.runtime.context_block_tags)) {
      result.push_back(std::move(*trimmed));
    }
  }
  if (std::ranges::none_of(result, holds_context_restored_notice)) {
    result.emplace_back(context_restored_request(run, context));
  }
  message::request_metadata_mut(result)[std::string(kCompactedKey)] = true;
  return result;
}

Messages build_cache_friendly_compacted_messages(const context::AgentRunState& run,
                                                 const context::AgentContext& context,
                                                 std::span<const model::ModelMessage> history,
                                                 std::string_view summary) {
  model::ModelRequest instructions;
  for (const auto& message : history) {
    const auto* request = std::get_if<model::ModelRequest>(&message);
    if (!request) continue;
    for (const auto& part : request->parts) {
      auto replayed = trim_instruction_part_for_replay(part);
      if (!replayed) continue;
      const bool seen = std::ranges::any_of(instructions.parts, [&](const model::ModelRequestPart& collected) {
        return base::exact_equal(collected, *replayed);
      });
      if (!seen) instructions.parts.push_back(std::move(*replayed));
    }
  }
  if (instructions.parts.empty()) {
    instructions.parts.emplace_back(model::SystemPromptPart{.text = std::string(kPlaceholderSystemPrompt)});
  }
  instructions.parts.push_back(message::text_user_part(std::string(kSummaryQuestion)));
  instructions.run_id = run.run_id;
  instructions.conversation_id = run.conversation_id;

  model::ModelResponse answer;
  answer.parts.emplace_back(model::TextPart{truncate_compact_chars(summary, kReplayTextMaxChars)});
  answer.metadata = keep_compact_metadata();

  Messages result;
  result.emplace_back(std::move(instructions));
  result.emplace_back(std::move(answer));
  result.emplace_back(context_restored_request(run, context));
  return result;
}

}  // namespace quorvantis::filters::compact::messages
