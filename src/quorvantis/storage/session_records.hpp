#pragma once
// The one way every operation of the store reads and writes a session row. Both functions run on a
// connection whose lock the caller holds and open no transaction: callers that write more than one
// row wrap them in their own.

#include <string_view>

#include "quorvantis/session/session_record.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite.hpp"

namespace quorvantis::storage::records {

// Not found is the not-found kind with the id as detail; a stored record whose workspace
// provenance is invalid is refused with the provenance text.
session::StoreResult<session::SessionRecord> load_session_record(sqlite::Connection& connection,
                                                                 std::string_view session_id);
// Writes the record as it stands (no revision or time is set here); refuses invalid provenance
// before writing anything.
session::StoreResult<void> save_session_record(sqlite::Connection& connection, const session::SessionRecord& record);

}  // namespace quorvantis::storage::records
