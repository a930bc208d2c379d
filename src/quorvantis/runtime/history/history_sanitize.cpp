#include "quorvantis/runtime/history/history_sanitize.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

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

// Call ids, as views into the history they were read from.
using CallIds = std::vector<std::string_view>;

// A set of call ids. Most responses make a few calls, which a plain vector finds fastest; past a
// few dozen a hash index takes over, so a response of thousands of calls costs no more per call.
class CallIdSet {
 public:
  CallIdSet() = default;
  explicit CallIdSet(const CallIds& ids) {
    for (const auto id : ids) insert(id);
  }

  bool contains(std::string_view id) const {
    return indexed_ ? many_.contains(id) : std::ranges::find(few_, id) != few_.end();
  }
  void insert(std::string_view id) {
    if (indexed_) {
      many_.insert(id);
      return;
    }
    if (std::ranges::find(few_, id) != few_.end()) return;
    few_.push_back(id);
    if (few_.size() > kFew) {
      many_.insert(few_.begin(), few_.end());
      few_.clear();
      indexed_ = true;
    }
  }
  // Whether the id was held.
  bool erase(std::string_view id) {
    if (indexed_) return many_.erase(id) > 0;
    auto found = std::ranges::find(few_, id);
    if (found == few_.end()) return false;
    *found = few_.back();
    few_.pop_back();
    return true;
  }

 private:
  static constexpr std::size_t kFew = 32;
  bool indexed_ = false;
  CallIds few_;
  std::unordered_set<std::string_view> many_;
};

// Calls each response at `history[i]` makes, and the ids of the tool returns that answer them:
// those in the requests that follow it, up to the first request that holds anything but tool
// returns. Responses without calls are handed over with no returns.
template <class OnResponse>
void scan_answers(std::span<const model::ModelMessage> history, OnResponse on_response) {
  CallIds calls;
  CallIds returns;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const auto* response = std::get_if<model::ModelResponse>(&history[i]);
    if (!response) continue;
    calls.clear();
    returns.clear();
    for (const auto& part : response->parts) {
      if (const auto* id = call_id(part)) calls.push_back(*id);
    }
    if (!calls.empty()) {
      for (std::size_t j = i + 1; j < history.size(); ++j) {
        const auto* request = std::get_if<model::ModelRequest>(&history[j]);
        if (!request) break;
        bool only_returns = true;
        for (const auto& part : request->parts) {
          if (const auto* result = std::get_if<model::ToolReturnPart>(&part)) {
            returns.push_back(result->tool_call_id);
          } else {
            only_returns = false;
          }
        }
        if (!only_returns) break;
      }
    }
    on_response(calls, returns);
  }
}

// Ids of the calls answered in the requests that follow their response; sorted.
CallIds answered_calls(std::span<const model::ModelMessage> history) {
  CallIds answered;
  scan_answers(history, [&](const CallIds& calls, const CallIds& returns) {
    if (returns.empty()) return;
    const CallIdSet made(calls);
    for (const auto id : returns) {
      if (made.contains(id)) answered.push_back(id);
    }
  });
  std::ranges::sort(answered);
  answered.erase(std::ranges::unique(answered).begin(), answered.end());
  return answered;
}

// Whether every call is answered right after its response and no retry prompt names a call: then
// every call counts as answered without a set of the answered ids, as in most histories.
bool every_call_answered_in_place(std::span<const model::ModelMessage> history) {
  for (const auto& message : history) {
    const auto* request = std::get_if<model::ModelRequest>(&message);
    if (!request) continue;
    for (const auto& part : request->parts) {
      const auto* retry = std::get_if<model::RetryPromptPart>(&part);
      if (retry && retry->tool_call_id) return false;
    }
  }
  bool all = true;
  scan_answers(history, [&](const CallIds& calls, const CallIds& returns) {
    if (!all || calls.empty()) return;
    const CallIdSet answered(returns);
    all = std::ranges::all_of(calls, [&](std::string_view id) { return answered.contains(id); });
  });
  return all;
}

bool truncated_by_recovery(const model::ToolReturnPart& result) {
  return base::json_flag(result.metadata, kRetryRecoveryTruncatedKey);
}

// Which parts stay, decided in history order: a return stays while its call is open, a call stays
// when it is answered. It holds views into the history it judges, which must not change meanwhile.
class PartFilter {
 public:
  explicit PartFilter(std::span<const model::ModelMessage> history)
      : all_answered_(every_call_answered_in_place(history)) {
    if (!all_answered_) answered_ = answered_calls(history);
  }

  bool keep(const model::ModelRequestPart& part) {
    if (const auto* result = std::get_if<model::ToolReturnPart>(&part)) {
      return close(result->tool_call_id) || truncated_by_recovery(*result);
    }
    if (const auto* retry = std::get_if<model::RetryPromptPart>(&part)) {
      return !retry->tool_call_id || answered(*retry->tool_call_id);
    }
    return true;
  }
  bool keep(const model::ModelResponsePart& part) {
    const auto* id = call_id(part);
    if ((id && !answered(*id)) || empty_text_part(part)) return false;
    if (id) open_calls_.insert(*id);
    return true;
  }

 private:
  bool answered(std::string_view id) const { return all_answered_ || std::ranges::binary_search(answered_, id); }
  bool close(std::string_view id) { return open_calls_.erase(id); }

  bool all_answered_;
  CallIds answered_;
  CallIdSet open_calls_;
};

template <class Parts>
std::size_t kept_count(PartFilter& filter, const Parts& parts) {
  std::size_t kept = 0;
  for (const auto& part : parts) kept += filter.keep(part) ? 1 : 0;
  return kept;
}

// Whether sanitizing would drop anything (a part, or a message left without parts).
bool needs_sanitizing(std::span<const model::ModelMessage> history) {
  PartFilter filter(history);
  for (const auto& message : history) {
    const bool whole = std::visit(
        [&](const auto& m) {
          const auto kept = kept_count(filter, m.parts);
          return kept > 0 && kept == m.parts.size();
        },
        message);
    if (!whole) return true;
  }
  return false;
}

// Which parts stay, over all parts in history order. Every part is judged before any is moved:
// the filter reads the ids in place.
std::vector<bool> judge(std::span<const model::ModelMessage> history) {
  std::vector<bool> keep;
  PartFilter filter(history);
  for (const auto& message : history) {
    std::visit([&](const auto& m) {
      for (const auto& part : m.parts) keep.push_back(filter.keep(part));
    }, message);
  }
  return keep;
}

// The messages with the parts `keep` marks; a message left without parts is dropped. Moved out of
// an owned history, copied from a shared one (its elements are const); a message that keeps every
// part is taken whole, so only those that lose parts are rebuilt.
template <class Messages>
std::vector<model::ModelMessage> kept_messages(Messages&& history, const std::vector<bool>& keep) {
  std::vector<model::ModelMessage> out;
  out.reserve(history.size());
  auto judged = keep.begin();
  for (auto& message : history) {
    std::visit(
        [&](auto& m) {
          const auto parts = judged;
          judged += static_cast<std::ptrdiff_t>(m.parts.size());
          if (std::find(parts, judged, true) == judged) return;
          using Message = std::decay_t<decltype(m)>;
          out.emplace_back(std::in_place_type<Message>, std::move(m));
          if (std::find(parts, judged, false) == judged) return;
          auto& kept = std::get<Message>(out.back()).parts.mutate();
          std::size_t written = 0;
          for (std::size_t read = 0; read < kept.size(); ++read) {
            if (!parts[static_cast<std::ptrdiff_t>(read)]) continue;
            if (written != read) kept[written] = std::move(kept[read]);
            ++written;
          }
          kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(written), kept.end());
        },
        message);
  }
  return out;
}

}  // namespace

std::vector<model::ModelMessage> sanitize_incomplete_tool_call_history(std::vector<model::ModelMessage> history) {
  const auto keep = judge(history);
  return kept_messages(history, keep);
}

model::MessageHistory sanitize_incomplete_tool_call_history(model::MessageHistory history) {
  if (!needs_sanitizing(history.get())) return history;
  return model::MessageHistory(kept_messages(history.get(), judge(history.get())));
}

}  // namespace quorvantis::runtime
