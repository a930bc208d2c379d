#pragma once
// Earlier model responses sent back to OpenAI Responses as input items, with the provider's item
// ids and encrypted reasoning where the request allows them.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/settings.hpp"

namespace quorvantis::base {
class Writer;
}  // namespace quorvantis::base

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
// Merged items are kept as views of their parts until the list is read, so a long history's list
// holds no tree of values that lives as long as the list; for a body written as text, every other
// item is written as soon as it is pushed.
class ReplayItemList {
 public:
  enum class Form { json, text };
  explicit ReplayItemList(Form form = Form::json) : form_(form) {}

  // Room for `count` items, so that a long history's list is not moved while it grows.
  void reserve(std::size_t count) {
    entries_.reserve(count);
    merged_.reserve(count);
  }
  // Appends an item that takes part in no merge (user items, outputs of tool calls).
  void push(base::Json item);

  // The list keeps views of the ids, texts and details given to the merging pushes: they must
  // outlive it.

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

  // Writes the merged items changed since the last call (text form), while their parts are still
  // fresh; a later merge into one of them writes it again.
  void write_changed_items();

  bool empty() const { return entries_.empty(); }
  // The number of items; the next item pushed takes this place.
  std::size_t size() const { return entries_.size(); }
  bool as_text() const { return form_ == Form::text; }
  // The items as values (JSON form).
  std::vector<base::Json> take() &&;
  // Appends the items as one JSON array text, the text of `take` written compactly (text form).
  void write_text(std::string& out) const;

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // A text of a merged item with, for a message's element, its annotations; chained in `pieces_`.
  struct Piece {
    std::string_view text;
    const base::Json* annotations = nullptr;
    std::size_t next = kNone;
  };
  struct PieceChain {
    std::size_t first = kNone;
    std::size_t last = kNone;
  };
  // An item already written, as its text in `chunks_`.
  struct TextItem {
    std::string_view text;
  };
  // A merged item's text form: written at the end of the response that last changed it.
  struct Written {
    TextItem text;
    bool current = false;
    bool queued = false;
  };
  struct MessageItem {
    std::string_view id;
    const base::Json* phase = nullptr;
    PieceChain content;
    Written written;
  };
  struct ReasoningItem {
    std::string_view id;
    const std::string* encrypted_content = nullptr;  // the last signature merged in
    PieceChain summary;
    PieceChain content;  // raw reasoning texts
    Written written;
  };
  using Entry = std::variant<base::Json, TextItem, MessageItem, ReasoningItem>;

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

  // The "message" or "reasoning" item of this id added through the merges, or null.
  Entry* find_openai_item_mut(std::string_view type, std::string_view id);
  // Adds the text, the signature (as "encrypted_content", when given) and the string elements of
  // `raw_content` (when it is an array) to a reasoning item.
  void update_reasoning_replay_item(ReasoningItem& item, const std::string& text, const std::string* signature,
                                    const base::Json* raw_content);
  void append_piece(PieceChain& chain, std::string_view text, const base::Json* annotations);
  // A merged item through `writer`, keys in the order a value's object keeps them.
  void write_merged(base::Writer& writer, const Entry& entry) const;
  static Written* written_of(Entry& entry);
  static const Written* written_of(const Entry& entry);
  // `text` copied to the end of the last chunk (or a new one), and where it now lies.
  std::string_view keep_text(std::string_view text);
  // Marks the merged item at `at` as changed.
  void changed(std::size_t at);

  Form form_;
  std::vector<Entry> entries_;
  std::vector<Piece> pieces_;
  // The items already written (text form), in chunks that never move once made: a long list is
  // not copied as it grows.
  std::vector<std::string> chunks_;
  std::size_t written_bytes_ = 0;
  std::vector<std::size_t> changed_;  // merged items changed since they were last written
  // (type, id) of merged items and (type, identity) of native items, to their position. The merged
  // items' index is one flat table: a long history's index is then no chain of nodes to walk and free.
  boost::unordered_flat_map<ItemKey, std::size_t, ItemKeyHash> merged_;
  std::unordered_map<std::string, std::size_t> native_;
};

// Appends the replay items of one response to the list.
void push_response_replay_items(const model::ModelResponse& response, const OpenAiReplayOptions& replay,
                                ReplayItemList& items);

// The replay items of one response on its own.
std::vector<base::Json> response_replay_items(const model::ModelResponse& response,
                                              const std::optional<model::ModelSettings>& settings);

}  // namespace quorvantis::providers::openai_responses
