#include "quorvantis/runtime/history/retry_recovery.hpp"

#include <array>

#include <fmt/format.h>

#include "quorvantis/base/ascii.hpp"
#include "quorvantis/base/debug_quote.hpp"
#include "quorvantis/base/writer.hpp"

namespace quorvantis::runtime {
namespace classify {
namespace {

using model::ModelError;

constexpr std::array<std::string_view, 18> kOverflowPhrases{
    "context_length_exceeded",
    "maximum context length",
    "max context length",
    "context window",
    "context limit",
    "context too long",
    "prompt is too long",
    "prompt too long",
    "too many tokens",
    "token count exceeds maximum",
    "exceeds maximum token",
    "exceed the maximum number of tokens",
    "input is too long",
    "input too long",
    "reduce the length of the messages",
    "reduce the size of your message",
    "messages resulted in",
    "requested tokens",
};

constexpr std::array<std::string_view, 10> kItemReferencePhrases{
    "invalid_encrypted_content",
    "encrypted_content",
    "item_not_found",
    "item not found",
    "no item with id",
    "could not find item",
    "was provided without its required following item",
    "required following item",
    "previous_response_id",
    "previous response",
};

// The error as a developer would inspect it: the kind's name and every field, nested source
// included, so that a phrase inside any field is found.
std::string diagnostic(const ModelError& error) {
  switch (error.kind()) {
    case ModelError::Kind::message_mapping:
      return "MessageMapping(" + base::debug_quote(error.text()) + ")";
    case ModelError::Kind::response_parsing:
      return "ResponseParsing(" + base::debug_quote(error.text()) + ")";
    case ModelError::Kind::transport:
      return "Transport(" + base::debug_quote(error.text()) + ")";
    case ModelError::Kind::real_model_request_blocked:
      return "RealModelRequestBlocked { url: " + base::debug_quote(error.url()) + " }";
    case ModelError::Kind::provider_status:
      return fmt::format("ProviderStatus {{ status: {}, retryable: {}, body: {} }}", error.status(),
                         error.retryable(), base::dump_json(error.body()));
    case ModelError::Kind::retry_exhausted:
      return fmt::format("RetryExhausted {{ attempts: {}, source: {} }}", error.attempts(),
                         error.source() ? diagnostic(*error.source()) : std::string("None"));
    case ModelError::Kind::cancelled:
      return "Cancelled(" + base::debug_quote(error.reason()) + ")";
    case ModelError::Kind::unsupported_response:
      return "UnsupportedResponse(" + base::debug_quote(error.text()) + ")";
  }
  return {};
}

template <std::size_t N>
bool contains_any(std::string_view lowered, const std::array<std::string_view, N>& phrases) {
  for (const auto phrase : phrases) {
    if (lowered.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

void collect_model_error_text(const ModelError& error, std::vector<std::string>& texts) {
  texts.push_back(diagnostic(error));
  texts.push_back(error.display());
  if (error.kind() == ModelError::Kind::provider_status) texts.push_back(base::dump_json(error.body()));
  if (error.kind() == ModelError::Kind::retry_exhausted && error.source()) {
    collect_model_error_text(*error.source(), texts);
  }
}

std::string model_error_text(const ModelError& error) {
  std::vector<std::string> texts;
  collect_model_error_text(error, texts);
  std::string joined;
  for (const auto& text : texts) {
    if (!joined.empty()) joined += '\n';
    joined += text;
  }
  return joined;
}

bool is_context_overflow_error(std::string_view text) {
  return contains_any(base::ascii_lowercase(text), kOverflowPhrases);
}

bool is_openai_item_reference_error(std::string_view text) {
  const std::string lowered = base::ascii_lowercase(text);
  if (contains_any(lowered, kItemReferencePhrases)) return true;
  return lowered.find("item") != std::string::npos && lowered.find("not found") != std::string::npos;
}

}  // namespace classify

namespace retry_recovery {

RetryHistoryRecovery recover_retry_message_history(const model::ModelError& error,
                                                   std::span<const model::ModelMessage> history) {
  RetryHistoryRecovery recovery{.messages = {history.begin(), history.end()}, .reasons = {}, .changed = false};
  if (recovery.messages.empty()) return recovery;
  const std::string text = classify::model_error_text(error);
  if (classify::is_openai_item_reference_error(text) &&
      openai::heal_openai_item_reference_history(recovery.messages)) {
    recovery.reasons.emplace_back(kOpenaiItemReferenceReason);
  }
  if (classify::is_context_overflow_error(text) && overflow::heal_context_overflow_history(recovery.messages)) {
    recovery.reasons.emplace_back(kContextOverflowReason);
  }
  recovery.changed = !recovery.reasons.empty();
  return recovery;
}

}  // namespace retry_recovery
}  // namespace quorvantis::runtime
