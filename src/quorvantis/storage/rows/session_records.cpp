#include "quorvantis/storage/rows/session_records.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/kept/history_decoding.hpp"
#include "quorvantis/storage/kept/record_texts.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/json_spans.hpp"
#include "quorvantis/storage/sqlite/row_proofs.hpp"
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

std::optional<SessionTextMembers> session_text_members(std::string_view text) {
  auto top = sqlite::json_object_members(text);
  if (!top) return std::nullopt;
  const auto* payload = sqlite::find_json_member(*top, "payload");
  if (payload == nullptr) return std::nullopt;
  auto members = sqlite::json_object_members(text, payload->value_begin);
  if (!members) return std::nullopt;
  return SessionTextMembers{.members = std::move(*members), .payload_end = payload->value_end - 1};
}

// The stored text without its state and metadata members, decoded, and views of those members'
// values in `text` (the state's only when it is kept), when they can be told apart. `kept_rest`,
// when given, is what that rest reads back as, and it is not read.
std::optional<SessionUpdate> split_bulky_members(const SharedText& text,
                                                 const SessionTextMembers& located, StoredState stored_state,
                                                 const session::SessionRecord* kept_rest = nullptr) {
  const std::string_view whole = *text;
  const auto& members = located.members;
  SessionUpdate update;
  std::string rest;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& member = members[i];
    std::string_view* kept = member.key == kStateKey ? &update.stored_state
                             : member.key == kMetadataKey ? &update.stored_metadata
                                                          : nullptr;
    if (kept == nullptr) continue;
    // A state about to be replaced is left unread.
    if (kept != &update.stored_state || stored_state == StoredState::Kept) {
      *kept = whole.substr(member.value_begin, member.value_end - member.value_begin);
    }
    // The member goes with the comma before it; the first member takes the one after it instead.
    const auto key_begin = member.value_begin - member.key.size() - 3;
    const auto drop_begin = i > 0 ? key_begin - 1 : key_begin;
    const auto drop_end = i > 0 || i + 1 == members.size() ? member.value_end : member.value_end + 1;
    if (drop_begin < copied) return std::nullopt;
    if (kept_rest == nullptr) rest.append(whole.substr(copied, drop_begin - copied));
    copied = drop_end;
  }
  if (kept_rest != nullptr) {
    update.record = *kept_rest;
  } else {
    rest.append(whole.substr(copied));
    auto record = sqlite::deserialize_json_record<session::SessionRecord>(rest);
    if (!record) return std::nullopt;
    update.record = std::move(*record);
  }
  update.stored_text = text;
  return update;
}

// A session text to write, its payload's members when they are known, and whether it reads back
// as the record it was written from.
struct SessionText {
  SharedText text;
  std::optional<SessionTextMembers> located;
  bool round_trips = false;
  // What the text without its state and metadata reads back as, when it is known without reading it.
  std::optional<session::SessionRecord> rest;
};

// The record's text as the store writes it, its members found by reading it.
session::StoreResult<SessionText> encode_whole_record(const session::SessionRecord& record) {
  auto text = sqlite::serialize_json_record_text(record);
  if (!text) return base::forward_error(std::move(text));
  auto shared = std::make_shared<const base::LargeString>(std::move(text->text));
  return SessionText{.text = shared, .located = session_text_members(*shared), .round_trips = text->round_trips, .rest = {}};
}

// The text of a record whose state and metadata stand apart: `text` is the record's own, its state
// a placeholder and its metadata empty when `metadata` is given, and they go back where the writer
// puts them: the state in its place, the metadata last. The members of the result are those of
// `text`, moved by what went in.
session::StoreResult<SessionText> splice_bulky_members(std::string_view text, std::string_view state,
                                                       std::string_view metadata, bool record_has_metadata) {
  const auto located = session_text_members(text);
  const auto* placeholder = located ? sqlite::find_json_member(located->members, kStateKey) : nullptr;
  if (placeholder == nullptr || (!metadata.empty() && record_has_metadata)) {
    return std::unexpected(session::SessionStoreError::failed(kUnsplicedSession));
  }
  auto out = std::make_shared<base::LargeString>();
  out->reserve(text.size() + state.size() + metadata.size() + kMetadataKey.size() + 4);
  out->append(text, 0, placeholder->value_begin);
  out->append(state);
  out->append(text, placeholder->value_end, located->payload_end - placeholder->value_end);
  std::size_t metadata_begin = 0;
  if (!metadata.empty()) {
    out->append(",\"").append(kMetadataKey).append("\":");
    metadata_begin = out->size();
    out->append(metadata);
  }
  const auto payload_end = out->size();
  out->append(text, located->payload_end);

  const auto grown = state.size() - (placeholder->value_end - placeholder->value_begin);
  SessionTextMembers members{.members = {}, .payload_end = payload_end};
  members.members.reserve(located->members.size() + 1);
  const std::string_view written = *out;
  const auto member_at = [&](std::size_t value_begin, std::size_t value_end, std::size_t key_size) {
    members.members.push_back(sqlite::JsonMemberSpan{.key = written.substr(value_begin - 2 - key_size, key_size),
                                                     .value_begin = value_begin,
                                                     .value_end = value_end});
  };
  for (const auto& member : located->members) {
    if (member.value_begin < placeholder->value_begin) {
      member_at(member.value_begin, member.value_end, member.key.size());
    } else if (member.value_begin == placeholder->value_begin) {
      member_at(member.value_begin, member.value_begin + state.size(), member.key.size());
    } else {
      member_at(member.value_begin + grown, member.value_end + grown, member.key.size());
    }
  }
  if (!metadata.empty()) member_at(metadata_begin, metadata_begin + metadata.size(), kMetadataKey.size());
  return SessionText{.text = std::move(out), .located = std::move(members), .round_trips = false, .rest = {}};
}

// The update's record as the store writes it. A state the record holds is encoded on its own, into
// a buffer sized from the text it replaces, and the rest of the record around a placeholder, so
// the state's place in the text is known without reading the text again; the record gets its
// state back before this returns.
session::StoreResult<SessionText> encode_session_update(SessionUpdate& update, bool keeps_texts) {
  base::LargeString encoded_state;
  // A state carried over comes from a kept text, which reads back as written.
  bool state_round_trips = true;
  const bool state_in_record = update.stored_state.empty();
  if (state_in_record) {
    base::Writer writer;
    writer.reserve(update.stored_size + update.stored_size / 8);
    base::Codec<context::ResumableState>::write(writer, update.record.state);
    // A state without a JSON form: the record is encoded whole, so the failure reported is the
    // record's first, as ever.
    if (writer.failure()) return encode_whole_record(update.record);
    state_round_trips = !writer.inexact();
    encoded_state = writer.take_large();
  }
  struct LentState {
    context::ResumableState& slot;
    context::ResumableState kept;
    ~LentState() { slot = std::move(kept); }
  };
  std::optional<LentState> lent;
  if (state_in_record) lent.emplace(update.record.state, std::exchange(update.record.state, {}));
  auto text = sqlite::serialize_json_record_text(update.record);
  // The record the text without its state and metadata reads back as, when the text reads back as
  // the record written: the record itself, with the default state it holds meanwhile and no
  // metadata.
  std::optional<session::SessionRecord> rest;
  if (keeps_texts && text && text->reads_as_written) {
    rest.emplace(update.record);
    rest->metadata = {};
  }
  lent.reset();
  if (!text) return base::forward_error(std::move(text));
  auto spliced = splice_bulky_members(text->text, state_in_record ? std::string_view(encoded_state) : update.stored_state,
                                      update.stored_metadata, !update.record.metadata.empty());
  if (spliced) {
    spliced->round_trips = state_round_trips && text->round_trips;
    spliced->rest = std::move(rest);
  }
  return spliced;
}

session::StoreResult<void> write_session_text(sqlite::Connection& connection, const session::SessionRecord& record,
                                              SessionText text) {
  auto* proofs = connection.row_proofs();
  const auto before = proofs != nullptr ? proofs->changes(sqlite::ProvenTable::session_records) : 0;
  auto written = sqlite::execute_statement(connection, kUpsertSession, record.session_id.str(), *text.text,
                                           format_column_time(record.created_at),
                                           format_column_time(record.updated_at));
  if (!written) return base::forward_error(std::move(written));
  // Kept once written (a write that fails leaves the row as it was, which may be the text kept),
  // and only a text that reads back as written; the row is then known to hold it.
  auto* texts = connection.kept_texts();
  if (texts != nullptr && text.round_trips && text.located &&
      sqlite::find_json_member(text.located->members, kStateKey) != nullptr) {
    if (proofs != nullptr) {
      proofs->prove_changed(sqlite::ProvenTable::session_records, before, record.session_id.str(), text.text);
    }
    texts->sessions.keep(std::make_shared<const KeptSessionText>(KeptSessionText{
        .key = record.session_id.str(), .text = std::move(text.text), .located = std::move(*text.located),
        .rest = std::move(text.rest)}));
  }
  return {};
}

session::StoreResult<session::SessionRecord> decode_session_text(KeptRecordTexts* texts, std::string_view text) {
  auto record = deserialize_record_with_history<session::SessionRecord>(texts != nullptr ? &texts->decoded : nullptr,
                                                                        text);
  if (!record) return base::forward_error(std::move(record));
  if (auto valid = check_provenance(*record); !valid) return base::forward_error(std::move(valid));
  return std::move(*record);
}

// The update of a row that holds the kept text, when its members can be told apart.
std::optional<session::StoreResult<SessionUpdate>> update_of_kept(const KeptSessionText& kept,
                                                                  StoredState stored_state) {
  auto update = split_bulky_members(kept.text, kept.located, stored_state, kept.rest ? &*kept.rest : nullptr);
  if (!update) return std::nullopt;
  if (auto valid = check_provenance(update->record); !valid) return base::forward_error(std::move(valid));
  update->stored_size = kept.text->size();
  return std::move(*update);
}

session::StoreResult<SessionUpdate> update_of_text(KeptRecordTexts* texts, std::string_view session_id,
                                                  std::string_view text, StoredState stored_state) {
  if (const auto kept = texts != nullptr ? texts->sessions.find(session_id, text) : nullptr) {
    if (auto update = update_of_kept(*kept, stored_state)) return std::move(*update);
  }
  auto record = decode_session_text(texts, text);
  if (!record) return base::forward_error(std::move(record));
  return SessionUpdate{.record = std::move(*record), .stored_size = text.size()};
}

}  // namespace

session::StoreResult<session::SessionRecord> load_session_record(sqlite::Connection& connection,
                                                                 std::string_view session_id) {
  // Read in place: the text is decoded where the engine holds it.
  auto read = [texts = connection.kept_texts()](
                  const sqlite::Statement& row) -> sqlite::Result<session::StoreResult<session::SessionRecord>> {
    auto text = row.text_view(0);
    if (!text) return base::forward_error(std::move(text));
    return decode_session_text(texts, *text);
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
  return write_session_text(connection, record, std::move(*text));
}

session::StoreResult<SessionUpdate> load_session_for_update(sqlite::Connection& connection,
                                                            std::string_view session_id, StoredState stored_state) {
  // A row this connection wrote with the kept text, unchanged since, is that text: not read.
  auto* texts = connection.kept_texts();
  if (auto* proofs = texts != nullptr ? connection.row_proofs() : nullptr) {
    if (const auto proven = proofs->text_of_key(sqlite::ProvenTable::session_records, session_id)) {
      if (const auto kept = texts->sessions.find(session_id); kept && kept->text == proven) {
        if (auto update = update_of_kept(*kept, stored_state)) return std::move(*update);
      }
    }
  }
  // The text is read in place: only what the update keeps is copied out of it.
  auto read = [texts = connection.kept_texts(), session_id,
               stored_state](const sqlite::Statement& row) -> sqlite::Result<session::StoreResult<SessionUpdate>> {
    auto text = row.text_view(0);
    if (!text) return base::forward_error(std::move(text));
    return update_of_text(texts, session_id, *text, stored_state);
  };
  auto update = sqlite::query_first_row(connection, kLoadSession, read, session_id);
  if (!update) return base::forward_error(std::move(update));
  if (!*update) return std::unexpected(session::SessionStoreError::not_found(session_id));
  return std::move(**update);
}

session::StoreResult<void> save_session_update(sqlite::Connection& connection, SessionUpdate& update) {
  if (auto valid = check_provenance(update.record); !valid) return valid;
  auto text = encode_session_update(update, connection.kept_texts() != nullptr);
  if (!text) return base::forward_error(std::move(text));
  return write_session_text(connection, update.record, std::move(*text));
}

}  // namespace quorvantis::storage::records
