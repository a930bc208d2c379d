#pragma once
// Reading conversation histories back: each checkpoint of a run, its evidence and the session
// record all hold the whole history, and decoding an element of a history is a pure function of
// its text, so each text is decoded once and its message kept, by the store, for the texts it read
// lately.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/session/session_record.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"

namespace quorvantis::storage {

// Where a record type keeps its history: the member keys from its payload down, and the member.
// Other records keep none.
template <class T>
struct HistoryPlace {};
template <>
struct HistoryPlace<context::AgentCheckpoint> {
  static constexpr std::string_view path[] = {"state", "message_history"};
  static model::MessageHistory& of(context::AgentCheckpoint& r) { return r.state.message_history; }
};
template <>
struct HistoryPlace<session::SessionRecord> {
  static constexpr std::string_view path[] = {"state", "message_history"};
  static model::MessageHistory& of(session::SessionRecord& r) { return r.state.message_history; }
};
template <>
struct HistoryPlace<context::ResumableState> {
  static constexpr std::string_view path[] = {"message_history"};
  static model::MessageHistory& of(context::ResumableState& r) { return r.message_history; }
};

namespace history_decoding {

// A record's text with its history cut out (an empty list in its place), and the history.
struct CutHistory {
  std::string rest;
  model::MessageHistory history;
};

// The messages of the element texts a store read or wrote lately, and the histories it read
// lately with their texts, each within its budget in bytes.
class DecodedHistories {
 public:
  DecodedHistories(std::size_t element_budget, std::size_t list_budget);
  ~DecodedHistories();
  DecodedHistories(const DecodedHistories&) = delete;
  DecodedHistories& operator=(const DecodedHistories&) = delete;

  // The history of the payload at `payload_begin`, reached by `path`, each element decoded through
  // the kept texts; none unless every object on the way names its key once, the history is a
  // compact array and each element decodes (the caller then reads the whole text, which gives
  // what it always gave, its failure included).
  std::optional<CutHistory> cut_history(std::string_view text, std::size_t payload_begin,
                                        std::span<const std::string_view> path);

  // A message just written and its text: when the text reads back as the message, a later read of
  // it gives the message itself (sharing its parts), so histories read back compare with the
  // written ones message by message at the cost of a pointer.
  void remember_written(const model::ModelMessage& message, std::string_view text);

  // The bytes kept: element texts and their messages, history texts.
  std::size_t bytes() const;

 private:
  class Elements;
  class Lists;
  std::unique_ptr<Elements> elements_;
  std::unique_ptr<Lists> lists_;
};

}  // namespace history_decoding

// As `sqlite::deserialize_json_record`: the same record or the same failure, with the history's
// elements decoded once per text through `decoded` (when there is one). Only the current
// version's envelope is read this way.
template <core::VersionedRecord T>
session::StoreResult<T> deserialize_record_with_history(history_decoding::DecodedHistories* decoded,
                                                        std::string_view text) {
  if (decoded == nullptr) return sqlite::deserialize_json_record<T>(text);
  if (const auto payload = sqlite::envelope_payload<T>(text)) {
    const auto begin = static_cast<std::size_t>(payload->data() - text.data());
    if (auto cut = decoded->cut_history(text, begin, HistoryPlace<T>::path)) {
      if (auto record = sqlite::deserialize_json_record<T>(cut->rest)) {
        HistoryPlace<T>::of(*record) = std::move(cut->history);
        return record;
      }
    }
  }
  return sqlite::deserialize_json_record<T>(text);
}

}  // namespace quorvantis::storage
