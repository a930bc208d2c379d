#pragma once
// The record columns: every `record` column holds one durable record inside its versioned envelope.
// This is the one way the store writes and reads them; every failure is the failed kind, so a
// caller never sees a raw JSON error.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/base/large_buffer.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/error_mapping.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"

namespace quorvantis::storage::sqlite {

// The envelope text; the payload is streamed into it.
template <core::VersionedRecord T>
session::StoreResult<std::string> serialize_json_record(const T& record) {
  auto text = core::try_to_versioned_json(record);
  if (!text) return std::unexpected(map_display_session_error(std::move(text.error())));
  return std::move(*text);
}

// An envelope text, and whether it reads back as a record written as the same text again, so that
// an equal text stands for the record as read.
struct RecordText {
  base::LargeString text;
  bool round_trips = true;
  // Whether it reads back as the very record written (see `base::Writer::lossy`).
  bool reads_as_written = true;
};

// As `serialize_json_record`, into a buffer of `expected_size` bytes to begin with.
template <core::VersionedRecord T>
session::StoreResult<RecordText> serialize_json_record_text(const T& record, std::size_t expected_size = 0) {
  base::Writer w;
  if (expected_size > 0) w.reserve(expected_size);
  core::detail::begin_envelope(w, T::kSchema, T::kVersion);
  base::Codec<T>::write(w, record);
  w.end_object();
  if (w.failure()) return std::unexpected(map_display_session_error(std::string(*w.failure())));
  return RecordText{.text = w.take_large(), .round_trips = !w.inexact(),
                    .reads_as_written = !w.inexact() && !w.lossy()};
}

// Whether a text whose writer was not asked may be taken for what it reads back as without reading
// it: one free of JSON null, the only value an optional member can hold that reads back as another
// (absent) one.
inline bool plainly_round_trips(std::string_view text) { return text.find("null") == std::string_view::npos; }

// The record's own text inside an envelope text `serialize_json_record` made for a T; none when
// `text` is not such an envelope.
template <core::VersionedRecord T>
std::optional<std::string_view> envelope_payload(std::string_view text) {
  static const std::string prefix = [] {
    base::Writer w;
    core::detail::begin_envelope(w, T::kSchema, T::kVersion);
    return w.take();
  }();
  if (text.size() <= prefix.size() + 1 || !text.starts_with(prefix) || text.back() != '}') return std::nullopt;
  return text.substr(prefix.size(), text.size() - prefix.size() - 1);
}

// Reads an envelope (or the bare JSON older rows hold) by the record type's rules.
template <core::VersionedRecord T>
session::StoreResult<T> deserialize_json_record(std::string_view text) {
  auto record = core::from_versioned_json<T>(text);
  if (!record) return std::unexpected(map_display_session_error(record.error().display()));
  return std::move(*record);
}

// Whether two records hold the same value: their JSON values compared exactly (key order ignored,
// 1 is not 1.0, times to the nanosecond). Their texts, and a defaulted `==`, are not enough.
template <class T>
bool same_record_value(const T& a, const T& b) {
  return base::exact_equal(base::to_json(a), base::to_json(b));
}

// Compact text of an untyped value (keys sorted), with no envelope.
session::StoreResult<std::string> serialize_opaque_json(const base::Json& value);

// The records of every row of `statement`, whose column 0 holds an envelope, each read in place
// by `decode` (a text to a record or its failure): all of them, or the first failure.
template <core::VersionedRecord T, class Decode = session::StoreResult<T> (*)(std::string_view)>
session::StoreResult<std::vector<T>> collect_json_record_rows(Statement& statement,
                                                              Decode decode = &deserialize_json_record<T>) {
  std::vector<T> records;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(map_sqlite_session_error(std::move(row.error())));
    if (!*row) return records;
    auto text = statement.text_view(0);
    if (!text) return std::unexpected(map_sqlite_session_error(std::move(text.error())));
    auto record = decode(*text);
    if (!record) return base::forward_error(std::move(record));
    records.push_back(std::move(*record));
  }
}

// The record in column 0 of the first row of `sql`; none when there is no row.
template <core::VersionedRecord T, class... Values>
session::StoreResult<std::optional<T>> query_optional_record(Connection& connection, std::string_view sql,
                                                             const Values&... values) {
  auto text = query_optional_text(connection, sql, values...);
  if (!text) return base::forward_error(std::move(text));
  if (!*text) return std::optional<T>();
  auto record = deserialize_json_record<T>(**text);
  if (!record) return base::forward_error(std::move(record));
  return std::optional<T>(std::move(*record));
}

// Every text decoded, in order: all of the records, or the first failure.
template <core::VersionedRecord T>
session::StoreResult<std::vector<T>> decode_json_records(const std::vector<std::string>& texts) {
  std::vector<T> records;
  records.reserve(texts.size());
  for (const auto& text : texts) {
    auto record = deserialize_json_record<T>(text);
    if (!record) return base::forward_error(std::move(record));
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace quorvantis::storage::sqlite
