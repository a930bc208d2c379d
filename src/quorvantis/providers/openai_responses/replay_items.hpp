#pragma once
// Earlier model responses sent back to OpenAI Responses as input items, with the provider's item
// ids and encrypted reasoning where the request allows them.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/settings.hpp"

namespace quorvantis::providers::openai_responses {

// The replay choices of one request.
struct OpenAiReplayOptions {
  std::optional<std::string> previous_response_id;
  std::optional<std::string> conversation_id;
  bool send_item_ids = true;
  bool include_encrypted_reasoning = false;

  // Item ids are sent unless turned off; encrypted reasoning by default only with item ids and
  // thinking on.
  static OpenAiReplayOptions from_settings(const std::optional<model::ModelSettings>& settings);
};

// The input item list of one request. Items of one provider message or reasoning item spread over
// several parts (or several responses) merge into one; an index by (type, id) keeps that linear.
class ReplayItemList {
 public:
  // Room for `count` items, so that a long history's list is not moved while it grows.
  void reserve(std::size_t count) {
    items_.reserve(count);
    merged_.reserve(count);
  }
  // Appends an item that takes part in no merge (user items, outputs of tool calls).
  void push(base::Json item) { items_.push_back(std::move(item)); }

  // The "message" or "reasoning" item of this id added through the merges, or null.
  base::Json* find_openai_item_mut(std::string_view type, std::string_view id);

  // The list keeps views of the ids given to the merging pushes: they must outlive it.

  void push_assistant_text(const std::string& text);
  void push_tagged_thinking(const std::string& text);
  // `provider` given for a provider tool call: OpenAI calls carry their id, their namespace when it is
  // a string, and their status.
  void push_function_call(const model::ToolCallPart& call, const model::ProviderPartInfo* provider,
                          const OpenAiReplayOptions& replay);
  // Replays one native item of the allowed types, once per (type, identity).
  void push_native_replay_payload(const base::Json& payload);
  void push_message_text(const std::string& text, const std::string& id, const base::JsonObject& details);
  void push_reasoning(const model::ProviderThinkingPart& part, const std::string& id,
                      const OpenAiReplayOptions& replay);

  bool empty() const { return items_.empty(); }
  const std::vector<base::Json>& items() const { return items_; }
  std::vector<base::Json> take() && { return std::move(items_); }

 private:
  // A merged item's type and id, read where they lie: the type is a literal, the id the part's
  // own, and the parts outlive the list while it is built.
  struct ItemKey {
    std::string_view type;
    std::string_view id;
    bool operator==(const ItemKey&) const = default;
  };
  struct ItemKeyHash {
    std::size_t operator()(const ItemKey& key) const noexcept {
      const std::size_t id = std::hash<std::string_view>{}(key.id);
      return id ^ (std::hash<std::string_view>{}(key.type) + 0x9e3779b97f4a7c15ULL + (id << 6) + (id >> 2));
    }
  };

  std::vector<base::Json> items_;
  // (type, id) of merged items and (type, identity) of native items, to their position.
  std::unordered_map<ItemKey, std::size_t, ItemKeyHash> merged_;
  std::unordered_map<std::string, std::size_t> native_;
};

// Appends the replay items of one response to the list.
void push_response_replay_items(const model::ModelResponse& response, const OpenAiReplayOptions& replay,
                                ReplayItemList& items);

// The replay items of one response on its own.
std::vector<base::Json> response_replay_items(const model::ModelResponse& response,
                                              const std::optional<model::ModelSettings>& settings);

// Adds the text, the signature (as "encrypted_content", when given) and the raw texts to a reasoning
// item.
void update_reasoning_replay_item(base::Json& item, const std::string& text, const std::string* signature,
                                  const std::vector<std::string>& raw_texts);

// Appends to the array under `key` (created when absent); a member that is no array drops the value.
void append_array_field(base::Json& object, std::string_view key, base::Json value);

}  // namespace quorvantis::providers::openai_responses
