#include "quorvantis/runtime/history_sanitize.hpp"

#include <set>
#include <string>

namespace quorvantis::runtime {

namespace {

const std::string* call_id(const model::ModelResponsePart& part) {
  if (const auto* call = std::get_if<model::ToolCallPart>(&part)) return &call->id;
  if (const auto* call = std::get_if<model::ProviderToolCallPart>(&part)) return &call->call.id;
  return nullptr;
}

bool empty_text_part(const model::ModelResponsePart& part) {
  return std::visit(
      [](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, model::TextPart> || std::is_same_v<P, model::ProviderTextPart> ||
                      std::is_same_v<P, model::ThinkingPart> || std::is_same_v<P, model::ProviderThinkingPart>) {
          return p.text.empty();
        } else if constexpr (std::is_same_v<P, model::CompactionPart>) {
          return p.summary.empty();
        } else {
          return false;
        }
      },
      part);
}

// Ids of the calls answered in the requests that follow their response, up to the first request
// that holds anything but tool returns.
std::set<std::string> answered_calls(const std::vector<model::ModelMessage>& history) {
  std::set<std::string> answered;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const auto* response = std::get_if<model::ModelResponse>(&history[i]);
    if (!response) continue;
    std::set<std::string> calls;
    for (const auto& part : response->parts) {
      if (const auto* id = call_id(part)) calls.insert(*id);
    }
    if (calls.empty()) continue;
    for (std::size_t j = i + 1; j < history.size(); ++j) {
      const auto* request = std::get_if<model::ModelRequest>(&history[j]);
      if (!request) break;
      bool only_returns = true;
      for (const auto& part : request->parts) {
        if (const auto* result = std::get_if<model::ToolReturnPart>(&part)) {
          if (calls.contains(result->tool_call_id)) answered.insert(result->tool_call_id);
        } else {
          only_returns = false;
        }
      }
      if (!only_returns) break;
    }
  }
  return answered;
}

bool truncated_by_recovery(const model::ToolReturnPart& result) {
  auto found = result.metadata.find(std::string(kRetryRecoveryTruncatedKey));
  return found != result.metadata.end() && found->second.is_boolean() && found->second.get<bool>();
}

}  // namespace

std::vector<model::ModelMessage> sanitize_incomplete_tool_call_history(std::vector<model::ModelMessage> history) {
  const auto answered = answered_calls(history);
  std::set<std::string> open_calls;

  std::vector<model::ModelMessage> out;
  out.reserve(history.size());
  for (auto& message : history) {
    if (auto* request = std::get_if<model::ModelRequest>(&message)) {
      std::vector<model::ModelRequestPart> kept;
      kept.reserve(request->parts.size());
      for (auto& part : request->parts) {
        bool keep = true;
        if (const auto* result = std::get_if<model::ToolReturnPart>(&part)) {
          keep = open_calls.erase(result->tool_call_id) > 0 || truncated_by_recovery(*result);
        } else if (const auto* retry = std::get_if<model::RetryPromptPart>(&part)) {
          keep = !retry->tool_call_id || answered.contains(*retry->tool_call_id);
        }
        if (keep) kept.push_back(std::move(part));
      }
      request->parts = std::move(kept);
      if (request->parts.empty()) continue;
    } else {
      auto& response = std::get<model::ModelResponse>(message);
      std::vector<model::ModelResponsePart> kept;
      kept.reserve(response.parts.size());
      for (auto& part : response.parts) {
        const auto* id = call_id(part);
        if ((id && !answered.contains(*id)) || empty_text_part(part)) continue;
        if (id) open_calls.insert(*id);
        kept.push_back(std::move(part));
      }
      response.parts = std::move(kept);
      if (response.parts.empty()) continue;
    }
    out.push_back(std::move(message));
  }
  return out;
}

}  // namespace quorvantis::runtime
