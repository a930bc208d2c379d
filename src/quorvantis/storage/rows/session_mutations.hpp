#pragma once
// The receipts of managed-session commands and the facts those commands check, on a connection
// whose lock the caller holds, inside the caller's open transaction when it writes. One key space
// per namespace serves every managed-session command: create, update, deletion fence and the
// idempotent tombstone. A command that fails stores nothing, so its key stays free.

#include <optional>
#include <string_view>
#include <vector>

#include "quorvantis/base/time.hpp"
#include "quorvantis/session/host_events.hpp"
#include "quorvantis/session/session_record.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"

namespace quorvantis::storage::management {

// The session as the command under the key left it; another fingerprint under the key is the
// idempotency conflict naming the key.
session::StoreResult<std::optional<session::SessionRecord>> load_session_mutation_receipt(
    sqlite::Connection& connection, std::string_view namespace_id, std::string_view idempotency_key,
    std::string_view command_fingerprint);
// Inserts the receipt of a command that just took effect; the caller found the key free in the
// same transaction.
session::StoreResult<void> save_session_mutation_receipt(sqlite::Connection& connection,
                                                         const session::SessionRecord& record,
                                                         std::string_view idempotency_key,
                                                         std::string_view command_fingerprint,
                                                         base::Timestamp created_at);
// Rewrites the snapshot of the receipt stored under the key and fingerprint.
session::StoreResult<void> replace_session_mutation_receipt(sqlite::Connection& connection,
                                                            const session::SessionRecord& record,
                                                            std::string_view idempotency_key,
                                                            std::string_view command_fingerprint);
// The one instant a mutation announced by `publications` records: theirs, which they must share to
// the nanosecond, or the clock's when there are none.
session::StoreResult<base::Timestamp> session_mutation_time(
    const std::vector<session::PendingHostEventPublication>& publications, const base::Clock& clock);
// Whether a background attempt of the session that is still accepted, starting, running or waiting
// holds an owner lease that has not expired at `now`. Only reads.
session::StoreResult<bool> has_active_background_ownership(sqlite::Connection& connection,
                                                           std::string_view namespace_id,
                                                           std::string_view session_id, base::Timestamp now);

}  // namespace quorvantis::storage::management
