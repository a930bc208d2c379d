#pragma once
// The background-subagent attempt rows as every background operation of the store reads and writes
// them, and the comparisons that decide whether a request may change a stored attempt. The record
// JSON is the truth; the other columns are copies for the queries. Everything here runs on a
// connection whose lock the caller holds, inside the caller's open transaction when it writes.

#include <optional>
#include <string>
#include <string_view>

#include "quorvantis/session/background.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"

namespace quorvantis::storage::background {

// One page of a namespace's attempts after a rowid, in rowid order. The namespace test stays off
// the indexes ("+"): through an index led by the namespace, SQLite would read and sort every
// attempt of the namespace for each page, a pass quadratic in its attempts; walking the rowids
// reads each row once a pass.
inline constexpr std::string_view kReconciliationPage =
    "SELECT rowid, attempt_id, updated_at, record FROM background_subagent_records\n"
    "WHERE +namespace_id = ?1 AND rowid > ?2 ORDER BY rowid LIMIT ?3";

inline constexpr std::string_view kOwnerWriteRejected =
    "background owner write rejected because parent session is deleting or deleted";

// The column word of each status ("inline" for the inline retention).
std::string_view status_word(session::DurableBackgroundSubagentExecutionStatus status);
std::string_view status_word(session::DurableBackgroundSubagentDeliveryStatus status);
std::string_view status_word(session::DurableBackgroundSubagentRetentionStatus status);

// Inserts the row (`insert`) or rewrites its mutable columns; an update that finds no row is the
// not-found kind with the attempt id.
session::StoreResult<void> save_background_record(sqlite::Connection& connection,
                                                  const session::BackgroundSubagentRecord& record, bool insert);
session::StoreResult<std::optional<session::BackgroundSubagentRecord>> load_background_record_optional(
    sqlite::Connection& connection, std::string_view attempt_id);
// The stored record, or the not-found kind with the attempt id.
session::StoreResult<session::BackgroundSubagentRecord> load_background_record(sqlite::Connection& connection,
                                                                              std::string_view attempt_id);

// The same acceptance: identity, owner host and generation, and acceptance time.
bool same_background_identity(const session::BackgroundSubagentRecord& a, const session::BackgroundSubagentRecord& b);
bool same_background_owner(const session::BackgroundSubagentRecord& a, const session::BackgroundSubagentRecord& b);
// An execution update leaves results, delivery, retention and trace as stored and does not move
// `updated_at` back.
bool same_background_non_execution_state(const session::BackgroundSubagentRecord& stored,
                                         const session::BackgroundSubagentRecord& requested);
bool valid_background_transition(session::DurableBackgroundSubagentExecutionStatus from,
                                 session::DurableBackgroundSubagentExecutionStatus to);
// The parent must be an active, stable session of the attempt's namespace, else a record conflict
// with `refusal`.
session::StoreResult<void> ensure_parent_session_open(sqlite::Connection& connection,
                                                      const session::BackgroundSubagentRecord& record,
                                                      std::string_view refusal);
// Owner writes need the parent to be an active, stable session of the attempt's namespace.
session::StoreResult<void> ensure_background_parent_writable(sqlite::Connection& connection,
                                                             const session::BackgroundSubagentRecord& record);

}  // namespace quorvantis::storage::background
