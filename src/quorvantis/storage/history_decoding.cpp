#include "quorvantis/storage/history_decoding.hpp"

#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/json_text.hpp"
#include "quorvantis/storage/sqlite/record_text.hpp"

namespace quorvantis::storage::history_decoding {

namespace {

// Texts of elements read lately: a few long conversations' worth.
constexpr std::size_t kDecodedElements = 16384;
// Kept well inside the reader's nesting limit, so that a record read whole could not fail on it.
constexpr std::size_t kDepthMargin = 8;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// An element's message, and how deeply its text nests.
struct Decoded {
  model::ModelMessage message;
  std::size_t depth = 0;
};

class DecodedElements {
 public:
  // The messages of the elements at `spans` of `text`, whose array stands `depth` containers deep;
  // none when one does not decode or nests too deeply there.
  std::optional<std::vector<model::ModelMessage>> decode(std::string_view text,
                                                         const std::vector<sqlite::JsonElementSpan>& spans,
                                                         std::size_t depth, bool last_key_wins) {
    std::vector<model::ModelMessage> messages;
    messages.reserve(spans.size());
    const std::lock_guard lock(mutex_);
    for (const auto& span : spans) {
      if (depth + span.depth + kDepthMargin > base::kJsonDepthLimit) return std::nullopt;
      const auto element = text.substr(span.begin, span.end - span.begin);
      if (const auto found = decoded_.find(element); found != decoded_.end()) {
        messages.push_back(found->second.message);
        continue;
      }
      auto json = last_key_wins ? base::parse_json_last_key_wins(element) : base::parse_json(element);
      if (!json) return std::nullopt;
      auto message = base::from_json<model::ModelMessage>(*json);
      if (!message) return std::nullopt;
      keep(std::string(element), Decoded{.message = *message, .depth = span.depth});
      messages.push_back(std::move(*message));
    }
    return messages;
  }

 private:
  void keep(std::string element, Decoded decoded) {
    if (order_.size() == kDecodedElements) {
      decoded_.erase(decoded_.find(order_.front()));
      order_.pop_front();
    }
    const auto [at, added] = decoded_.emplace(std::move(element), std::move(decoded));
    if (added) order_.push_back(at->first);
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Decoded, TextHash, std::equal_to<>> decoded_;
  // Oldest first: views of the map's keys, which a node-based map never moves.
  std::deque<std::string_view> order_;
};

DecodedElements& decoded_elements() {
  static DecodedElements elements;
  return elements;
}

}  // namespace

std::optional<CutHistory> cut_history(std::string_view text, std::size_t payload_begin,
                                      std::span<const std::string_view> path, bool last_key_wins) {
  std::size_t at = payload_begin;
  // The envelope and the payload.
  std::size_t depth = 2;
  for (const auto key : path) {
    const auto members = sqlite::json_object_members(text, at);
    if (!members) return std::nullopt;
    const sqlite::JsonMemberSpan* found = nullptr;
    for (const auto& member : *members) {
      if (member.key != key) continue;
      if (found != nullptr) return std::nullopt;
      found = &member;
    }
    if (found == nullptr) return std::nullopt;
    at = found->value_begin;
    ++depth;
  }
  const auto spans = sqlite::json_array_elements(text, at);
  if (!spans) return std::nullopt;
  auto messages = decoded_elements().decode(text, *spans, depth, last_key_wins);
  if (!messages) return std::nullopt;
  // An empty array is "[]": compact arrays hold no whitespace.
  const auto end = spans->empty() ? at + 2 : spans->back().end + 1;
  CutHistory cut;
  cut.rest.reserve(text.size() - (end - at) + 2);
  cut.rest.append(text.substr(0, at)).append("[]").append(text.substr(end));
  cut.history = model::MessageHistory(std::move(*messages));
  return cut;
}

}  // namespace quorvantis::storage::history_decoding
