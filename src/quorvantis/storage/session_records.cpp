#include "quorvantis/storage/session_records.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/codec.hpp"
#include "quorvantis/storage/history_decoding.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/record_text.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"

namespace quorvantis::storage::records {

namespace {

constexpr std::string_view kLoadSession = "SELECT record FROM session_records WHERE session_id = ?1";
constexpr std::string_view kUpsertSession =
    "INSERT INTO session_records (session_id, record, created_at, updated_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(session_id) DO UPDATE SET record = excluded.record, created_at = excluded.created_at, "
    "updated_at = excluded.updated_at";
constexpr std::string_view kStateKey = "state";
constexpr std::string_view kMetadataKey = "metadata";
constexpr std::string_view kUnsplicedSession = "session record text could not take its stored members";

session::StoreResult<void> check_provenance(const session::SessionRecord& record) {
  if (auto valid = record.validate_provenance(); !valid) {
    return std::unexpected(session::SessionStoreError::failed(valid.error()));
  }
  return {};
}

// The payload members of an envelope text, and where the payload's closing brace stands.
struct SessionTextMembers {
  std::vector<sqlite::JsonMemberSpan> members;
  std::size_t payload_end = 0;
};

std::optional<SessionTextMembers> session_text_members(std::string_view text) {
  auto top = sqlite::json_object_members(text);
  if (!top) return std::nullopt;
  const auto* payload = sqlite::find_json_member(*top, "payload");
  if (payload == nullptr) return std::nullopt;
  auto members = sqlite::json_object_members(text, payload->value_begin);
  if (!members) return std::nullopt;
  return SessionTextMembers{.members = std::move(*members), .payload_end = payload->value_end - 1};
}

// The session texts this program wrote lately, known by the size and hash of the parts before,
// inside and after the state member's value. Such a text decodes and encodes back to itself, so an
// update may carry its bulky members over as they stand; a text written by anything else (an older
// program, a hand edit) is decoded whole, since encoding it again may change its bytes. An update
// that replaces the state needs only the rest of the text to be known, so the state, the bulk of a
// large session, is hashed once, when written.
class WrittenSessionTexts {
 public:
  void remember(std::string_view text, const sqlite::JsonMemberSpan& state) {
    const auto key = key_of(text, state, StoredState::Kept);
    std::scoped_lock lock(mutex_);
    keep(key);
  }

  // A text found is kept as if written now, so a row read often stays known.
  bool holds(std::string_view text, const sqlite::JsonMemberSpan& state, StoredState stored_state) {
    const auto key = key_of(text, state, stored_state);
    const auto same = [&](const Key& kept) {
      return kept.around == key.around && (stored_state == StoredState::Replaced || kept.state == key.state);
    };
    std::scoped_lock lock(mutex_);
    const auto found = std::find_if(kept_.begin(), kept_.end(), same);
    if (found == kept_.end()) return false;
    keep(*found);
    return true;
  }

 private:
  using Part = std::pair<std::size_t, std::size_t>;  // size, hash
  struct Key {
    std::array<Part, 2> around{};  // before and after the state's value
    Part state{};
  };
  static Part part_of(std::string_view text) { return {text.size(), std::hash<std::string_view>{}(text)}; }
  // The state's part is left out when the state is about to be replaced.
  static Key key_of(std::string_view text, const sqlite::JsonMemberSpan& state, StoredState stored_state) {
    Key key{.around = {part_of(text.substr(0, state.value_begin)), part_of(text.substr(state.value_end))}};
    if (stored_state == StoredState::Kept) {
      key.state = part_of(text.substr(state.value_begin, state.value_end - state.value_begin));
    }
    return key;
  }
  void keep(const Key& key) {
    kept_[next_] = key;
    next_ = (next_ + 1) % kept_.size();
  }

  std::mutex mutex_;
  std::array<Key, 256> kept_{};
  std::size_t next_ = 0;
};

WrittenSessionTexts& written_session_texts() {
  static WrittenSessionTexts texts;
  return texts;
}

// The stored text without its state and metadata members, and those members' values (the state's
// only when it is kept), when they can be told apart.
std::optional<SessionUpdate> split_bulky_members(std::string_view text, const SessionTextMembers& located,
                                                 StoredState stored_state) {
  const auto& members = located.members;
  SessionUpdate update;
  std::string rest;
  rest.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& member = members[i];
    std::string* kept = member.key == kStateKey ? &update.stored_state
                        : member.key == kMetadataKey ? &update.stored_metadata
                                                     : nullptr;
    if (kept == nullptr) continue;
    // A state about to be replaced is cut out uncopied.
    if (kept != &update.stored_state || stored_state == StoredState::Kept) {
      kept->assign(text.substr(member.value_begin, member.value_end - member.value_begin));
    }
    // The member goes with the comma before it; the first member takes the one after it instead.
    const auto key_begin = member.value_begin - member.key.size() - 3;
    const auto drop_begin = i > 0 ? key_begin - 1 : key_begin;
    const auto drop_end = i > 0 || i + 1 == members.size() ? member.value_end : member.value_end + 1;
    if (drop_begin < copied) return std::nullopt;
    rest.append(text.substr(copied, drop_begin - copied));
    copied = drop_end;
  }
  rest.append(text.substr(copied));
  auto record = sqlite::deserialize_json_record<session::SessionRecord>(rest);
  if (!record) return std::nullopt;
  update.record = std::move(*record);
  return update;
}

// A session text to write, and where its state's value stands in it (when it has one).
struct SessionText {
  std::string text;
  std::optional<sqlite::JsonMemberSpan> state;
};

// The record's text as the store writes it, the state's place found by reading it.
session::StoreResult<SessionText> encode_whole_record(const session::SessionRecord& record) {
  auto text = sqlite::serialize_json_record(record);
  if (!text) return base::forward_error(std::move(text));
  SessionText out{.text = std::move(*text), .state = std::nullopt};
  if (const auto located = session_text_members(out.text)) {
    if (const auto* state = sqlite::find_json_member(located->members, kStateKey)) {
      out.state = sqlite::JsonMemberSpan{.key = kStateKey, .value_begin = state->value_begin, .value_end = state->value_end};
    }
  }
  return out;
}

// The text of a record whose state and metadata stand apart: `text` is the record's own, its state
// a placeholder and its metadata empty when `metadata` is given, and they go back where the writer
// puts them: the state in its place, the metadata last.
session::StoreResult<SessionText> splice_bulky_members(const std::string& text, std::string_view state,
                                                       std::string_view metadata, bool record_has_metadata) {
  const auto located = session_text_members(text);
  const auto* placeholder = located ? sqlite::find_json_member(located->members, kStateKey) : nullptr;
  if (placeholder == nullptr || (!metadata.empty() && record_has_metadata)) {
    return std::unexpected(session::SessionStoreError::failed(kUnsplicedSession));
  }
  SessionText out;
  out.text.reserve(text.size() + state.size() + metadata.size() + kMetadataKey.size() + 4);
  out.text.append(text, 0, placeholder->value_begin);
  const auto state_begin = out.text.size();
  out.text.append(state);
  out.state = sqlite::JsonMemberSpan{.key = kStateKey, .value_begin = state_begin, .value_end = out.text.size()};
  out.text.append(text, placeholder->value_end, located->payload_end - placeholder->value_end);
  if (!metadata.empty()) out.text.append(",\"").append(kMetadataKey).append("\":").append(metadata);
  out.text.append(text, located->payload_end);
  return out;
}

// The update's record as the store writes it. A state the record holds is encoded on its own, into
// a buffer sized from the text it replaces, and the rest of the record around a placeholder, so
// the state's place in the text is known without reading the text again; the record gets its
// state back before this returns.
session::StoreResult<SessionText> encode_session_update(SessionUpdate& update) {
  std::string encoded_state;
  const bool state_in_record = update.stored_state.empty();
  if (state_in_record) {
    base::Writer writer;
    writer.reserve(update.stored_size + update.stored_size / 8);
    base::Codec<context::ResumableState>::write(writer, update.record.state);
    // A state without a JSON form: the record is encoded whole, so the failure reported is the
    // record's first, as ever.
    if (writer.failure()) return encode_whole_record(update.record);
    encoded_state = writer.take();
  }
  struct LentState {
    context::ResumableState& slot;
    context::ResumableState kept;
    ~LentState() { slot = std::move(kept); }
  };
  std::optional<LentState> lent;
  if (state_in_record) lent.emplace(update.record.state, std::exchange(update.record.state, {}));
  auto text = sqlite::serialize_json_record(update.record);
  lent.reset();
  if (!text) return base::forward_error(std::move(text));
  return splice_bulky_members(*text, state_in_record ? std::string_view(encoded_state) : update.stored_state,
                              update.stored_metadata, !update.record.metadata.empty());
}

session::StoreResult<void> write_session_text(sqlite::Connection& connection, const session::SessionRecord& record,
                                              const SessionText& text) {
  if (text.state) written_session_texts().remember(text.text, *text.state);
  auto written = sqlite::execute_statement(connection, kUpsertSession, record.session_id.str(), text.text,
                                           format_column_time(record.created_at),
                                           format_column_time(record.updated_at));
  if (!written) return base::forward_error(std::move(written));
  return {};
}

session::StoreResult<session::SessionRecord> decode_session_text(std::string_view text) {
  auto record = deserialize_record_with_history<session::SessionRecord>(text);
  if (!record) return base::forward_error(std::move(record));
  if (auto valid = check_provenance(*record); !valid) return base::forward_error(std::move(valid));
  return std::move(*record);
}

session::StoreResult<SessionUpdate> update_of_text(std::string_view text, StoredState stored_state) {
  if (const auto located = session_text_members(text)) {
    const auto* state = sqlite::find_json_member(located->members, kStateKey);
    if (state != nullptr && written_session_texts().holds(text, *state, stored_state)) {
      if (auto update = split_bulky_members(text, *located, stored_state)) {
        if (auto valid = check_provenance(update->record); !valid) return base::forward_error(std::move(valid));
        update->stored_size = text.size();
        return std::move(*update);
      }
    }
  }
  auto record = decode_session_text(text);
  if (!record) return base::forward_error(std::move(record));
  return SessionUpdate{.record = std::move(*record), .stored_size = text.size()};
}

}  // namespace

session::StoreResult<session::SessionRecord> load_session_record(sqlite::Connection& connection,
                                                                 std::string_view session_id) {
  // Read in place: the text is decoded where the engine holds it.
  auto read = [](const sqlite::Statement& row) -> sqlite::Result<session::StoreResult<session::SessionRecord>> {
    auto text = row.text_view(0);
    if (!text) return base::forward_error(std::move(text));
    return decode_session_text(*text);
  };
  auto record = sqlite::query_first_row(connection, kLoadSession, read, session_id);
  if (!record) return base::forward_error(std::move(record));
  if (!*record) return std::unexpected(session::SessionStoreError::not_found(session_id));
  return std::move(**record);
}

session::StoreResult<void> save_session_record(sqlite::Connection& connection, const session::SessionRecord& record) {
  if (auto valid = check_provenance(record); !valid) return valid;
  auto text = encode_whole_record(record);
  if (!text) return base::forward_error(std::move(text));
  return write_session_text(connection, record, *text);
}

session::StoreResult<SessionUpdate> load_session_for_update(sqlite::Connection& connection,
                                                            std::string_view session_id, StoredState stored_state) {
  // The text is read in place: only what the update keeps is copied out of it.
  auto read = [stored_state](const sqlite::Statement& row) -> sqlite::Result<session::StoreResult<SessionUpdate>> {
    auto text = row.text_view(0);
    if (!text) return base::forward_error(std::move(text));
    return update_of_text(*text, stored_state);
  };
  auto update = sqlite::query_first_row(connection, kLoadSession, read, session_id);
  if (!update) return base::forward_error(std::move(update));
  if (!*update) return std::unexpected(session::SessionStoreError::not_found(session_id));
  return std::move(**update);
}

session::StoreResult<void> save_session_update(sqlite::Connection& connection, SessionUpdate& update) {
  if (auto valid = check_provenance(update.record); !valid) return valid;
  auto text = encode_session_update(update);
  if (!text) return base::forward_error(std::move(text));
  return write_session_text(connection, update.record, *text);
}

}  // namespace quorvantis::storage::records
