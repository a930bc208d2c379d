#include "quorvantis/stream/display/model_output.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "quorvantis/base/ascii.hpp"
#include "quorvantis/stream/display/common.hpp"
#include "quorvantis/stream/display/tool.hpp"

namespace quorvantis::stream::model_output {

namespace {

using base::Json;
using K = DisplayMessageKind;

constexpr std::string_view kReasoningKey = "reasoning";

std::string stream_message_id(std::size_t index) { return fmt::format("message-{}", index); }

DisplayMessage message(const DisplayProjectionContext& context, std::uint64_t sequence, std::string run_id, K kind,
                       Json payload, const base::Clock& clock) {
  auto out = projected_message(context, sequence, std::move(run_id), kind, clock);
  out.payload = std::move(payload);
  return out;
}

void mark_reasoning(DisplayMessage& message) { message.metadata.insert_or_assign(std::string(kReasoningKey), true); }

std::string_view delta_kind_name(const model::StreamDelta& delta) {
  return std::visit([](const auto& d) -> std::string_view { return std::decay_t<decltype(d)>::kKind; }, delta);
}

// The three messages of a whole response's text part at position `index`.
void append_text(std::vector<DisplayMessage>& out, const DisplayProjectionContext& context, std::uint64_t sequence,
                 const std::string& run_id, std::size_t index, const std::string& text, const base::Clock& clock) {
  const auto id = fmt::format("model-response-{}-{}", sequence, index);
  out.push_back(message(context, sequence, run_id, K::text_message_start,
                        Json{{"message_id", id}, {"part_index", index}, {"part_kind", "text"}, {"role", "assistant"}},
                        clock));
  auto content = message(context, sequence, run_id, K::text_message_content,
                         Json{{"delta", text}, {"message_id", id}, {"part_index", index}, {"part_kind", "text"}},
                         clock);
  content.preview = text;
  out.push_back(std::move(content));
  out.push_back(message(context, sequence, run_id, K::text_message_end,
                        Json{{"message_id", id}, {"part_index", index}}, clock));
}

void append_thinking(std::vector<DisplayMessage>& out, const DisplayProjectionContext& context,
                     std::uint64_t sequence, const std::string& run_id, std::size_t index, const std::string& text,
                     bool has_signature, const base::Clock& clock) {
  const auto id = fmt::format("thinking-{}-{}", sequence, index);
  const auto first = out.size();
  out.push_back(message(context, sequence, run_id, K::text_message_start,
                        Json{{"has_signature", has_signature},
                             {"message_id", id},
                             {"part_index", index},
                             {"part_kind", "thinking"},
                             {"role", "reasoning"}},
                        clock));
  auto content = message(context, sequence, run_id, K::text_message_content,
                         Json{{"delta", text},
                              {"has_signature", has_signature},
                              {"message_id", id},
                              {"part_index", index},
                              {"part_kind", "thinking"},
                              {"thinking", text}},
                         clock);
  content.preview = text;
  out.push_back(std::move(content));
  out.push_back(message(context, sequence, run_id, K::text_message_end,
                        Json{{"message_id", id}, {"part_index", index}, {"part_kind", "thinking"}}, clock));
  for (auto i = first; i < out.size(); ++i) mark_reasoning(out[i]);
}

void append_tool_call(std::vector<DisplayMessage>& out, const DisplayProjectionContext& context,
                      std::uint64_t sequence, const std::string& run_id, const model::ToolCallPart& call,
                      const base::Clock& clock) {
  auto messages = tool::project_tool_call_messages(context, sequence, run_id, call, true, clock);
  for (auto& m : messages) out.push_back(std::move(m));
}

}  // namespace

bool is_tool_stream_part_kind(std::string_view part_kind) {
  const auto lowered = base::ascii_lowercase(part_kind);
  return lowered.find("tool") != std::string::npos || lowered.find("function_call") != std::string::npos;
}

std::vector<DisplayMessage> project_model_stream(const DisplayProjectionContext& context, std::uint64_t sequence,
                                                 std::string run_id, const model::ModelResponseStreamEvent& event,
                                                 const base::Clock& clock) {
  std::vector<DisplayMessage> out;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, model::PartStart>) {
          if (is_tool_stream_part_kind(e.part_kind)) return;
          out.push_back(message(context, sequence, std::move(run_id), K::text_message_start,
                                Json{{"message_id", stream_message_id(e.index)},
                                     {"part_index", e.index},
                                     {"part_kind", e.part_kind},
                                     {"role", "assistant"}},
                                clock));
        } else if constexpr (std::is_same_v<E, model::PartDelta>) {
          if (std::holds_alternative<model::ToolCallNameDelta>(e.delta) ||
              std::holds_alternative<model::ToolCallArgumentsDelta>(e.delta)) {
            return;
          }
          auto delta = e.as_text();
          auto content = message(context, sequence, std::move(run_id), K::text_message_content,
                                 Json{{"delta", delta},
                                      {"message_id", stream_message_id(e.index)},
                                      {"part_index", e.index},
                                      {"part_kind", delta_kind_name(e.delta)}},
                                 clock);
          content.preview = std::move(delta);
          if (std::holds_alternative<model::ThinkingDelta>(e.delta)) mark_reasoning(content);
          out.push_back(std::move(content));
        } else if constexpr (std::is_same_v<E, model::PartEnd>) {
          if (e.part_kind && is_tool_stream_part_kind(*e.part_kind)) return;
          out.push_back(message(context, sequence, std::move(run_id), K::text_message_end,
                                Json{{"message_id", stream_message_id(e.index)},
                                     {"part_index", e.index},
                                     {"part_kind", e.part_kind ? Json(*e.part_kind) : Json()}},
                                clock));
        } else if constexpr (std::is_same_v<E, model::ModelResponse>) {
          out = project_model_response(context, sequence, run_id, e, clock);
        }
        // Diagnostics are not shown.
      },
      event);
  return out;
}

std::vector<DisplayMessage> project_model_response(const DisplayProjectionContext& context, std::uint64_t sequence,
                                                   std::string run_id, const model::ModelResponse& response,
                                                   const base::Clock& clock) {
  std::vector<DisplayMessage> out;
  for (std::size_t index = 0; index < response.parts.size(); ++index) {
    std::visit(
        [&](const auto& part) {
          using P = std::decay_t<decltype(part)>;
          if constexpr (std::is_same_v<P, model::TextPart> || std::is_same_v<P, model::ProviderTextPart>) {
            if (!part.text.empty()) append_text(out, context, sequence, run_id, index, part.text, clock);
          } else if constexpr (std::is_same_v<P, model::ThinkingPart> ||
                               std::is_same_v<P, model::ProviderThinkingPart>) {
            if (!part.text.empty()) {
              append_thinking(out, context, sequence, run_id, index, part.text, part.signature.has_value(), clock);
            }
          } else if constexpr (std::is_same_v<P, model::ToolCallPart>) {
            append_tool_call(out, context, sequence, run_id, part, clock);
          } else if constexpr (std::is_same_v<P, model::ProviderToolCallPart>) {
            append_tool_call(out, context, sequence, run_id, part.call, clock);
          }
          // Native tool calls and returns, files, compactions and opaque items are not shown.
        },
        response.parts[index]);
  }
  return out;
}

}  // namespace quorvantis::stream::model_output
