#include "quorvantis/filters/reasoning.hpp"

#include <algorithm>
#include <utility>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/filters/message.hpp"

namespace quorvantis::filters::reasoning {

namespace {

bool reasoning_blank(std::string_view text) { return base::trim_white_space(text).empty(); }

bool reasoning_signed(const std::optional<std::string>& signature) { return signature && !signature->empty(); }

// `line` without the white space at its end, its leading white space kept.
std::string_view reasoning_line_without_trailing_space(std::string_view line) {
  const auto trimmed = base::trim_white_space(line);
  if (trimmed.empty()) return line.substr(0, 0);
  return line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
}

// Tidies the text unless the part is bound to its provider; an empty signature becomes absent.
void normalize_reasoning_part(std::string& text, std::optional<std::string>& signature, bool provider_bound) {
  if (signature && signature->empty()) signature.reset();
  if (provider_bound || signature) return;
  text = tidy_reasoning_text(text);
}

}  // namespace

bool reasoning_part_has_replay_value(const model::ModelResponsePart& part) {
  if (const auto* thinking = std::get_if<model::ThinkingPart>(&part)) {
    return !reasoning_blank(thinking->text) || reasoning_signed(thinking->signature);
  }
  if (const auto* thinking = std::get_if<model::ProviderThinkingPart>(&part)) {
    return !reasoning_blank(thinking->text) || reasoning_signed(thinking->signature) ||
           thinking->provider.id.has_value() || !thinking->provider.details.empty();
  }
  return true;
}

std::string tidy_reasoning_text(std::string_view text) {
  std::string tidy;
  tidy.reserve(text.size());
  for (std::size_t start = 0;;) {
    const auto end = text.find('\n', start);
    // A "\r" before the break is white space at the line's end, so it goes with the rest of it.
    const auto line = text.substr(start, end == std::string_view::npos ? end : end - start);
    tidy += reasoning_line_without_trailing_space(line);
    if (end == std::string_view::npos) break;
    tidy += '\n';
    start = end + 1;
  }
  return std::string(base::trim_white_space(tidy));
}

std::vector<model::ModelMessage> reasoning_normalize_filter(std::vector<model::ModelMessage> messages) {
  std::size_t removed = 0;
  for (auto& message : messages) {
    auto* response = std::get_if<model::ModelResponse>(&message);
    if (!response) continue;
    removed += erase_if(response->parts,
                             [](const auto& part) { return !reasoning_part_has_replay_value(part); });
    const auto reasoning = [](const auto& part) {
      return std::holds_alternative<model::ThinkingPart>(part) || std::holds_alternative<model::ProviderThinkingPart>(part);
    };
    // A response without reasoning keeps sharing its parts.
    if (std::ranges::none_of(std::as_const(response->parts), reasoning)) continue;
    for (auto& part : response->parts.mutate()) {
      if (auto* thinking = std::get_if<model::ThinkingPart>(&part)) {
        normalize_reasoning_part(thinking->text, thinking->signature, false);
      } else if (auto* provider = std::get_if<model::ProviderThinkingPart>(&part)) {
        normalize_reasoning_part(provider->text, provider->signature,
                                 provider->provider.id.has_value() || !provider->provider.details.empty());
      }
    }
  }
  if (removed != 0) message::request_metadata_mut(messages)[std::string(kReasoningRemovedEmptyKey)] = removed;
  return messages;
}

}  // namespace quorvantis::filters::reasoning
