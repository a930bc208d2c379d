#pragma once
// The one way every operation of the store reads and writes run rows, and how a run's sequence
// number is given. The functions run on a connection whose lock the caller holds and open no
// transaction: a caller that needs several writes to be atomic wraps them in its own. None of them
// sets a time.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "quorvantis/session/run_record.hpp"
#include "quorvantis/session/session_record.hpp"
#include "quorvantis/session/store/run_record_store.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"

namespace quorvantis::storage::records {

// Not found is the not-found kind with "{session_id}:{run_id}"; a stored run whose runtime
// configuration provenance is invalid is refused with the provenance text.
session::StoreResult<session::RunRecord> load_run_record(sqlite::Connection& connection, std::string_view session_id,
                                                         std::string_view run_id);
// Writes the run as it stands; another run holding its sequence number is refused by the engine.
session::StoreResult<void> save_run_record(sqlite::Connection& connection, const session::RunRecord& run);
// Ascending sequence number.
session::StoreResult<std::vector<session::RunRecord>> list_run_records(sqlite::Connection& connection,
                                                                       std::string_view session_id);
// Newest first, at most `query.limit()`.
session::StoreResult<session::RunPage> list_run_record_page(sqlite::Connection& connection,
                                                            std::string_view session_id,
                                                            const session::RunPageQuery& query);
// The newest `limit` runs, oldest of them first.
session::StoreResult<std::vector<session::RunRecord>> list_recent_run_records(sqlite::Connection& connection,
                                                                              std::string_view session_id,
                                                                              std::size_t limit);
session::StoreResult<void> validate_run_records(const std::vector<session::RunRecord>& runs);
// Gives `run` its sequence number: the stored one when the run exists (returned, and a different
// non-zero number is refused), else the next free one when it carries 0.
session::StoreResult<std::optional<session::RunRecord>> allocate_or_reuse_run_sequence(sqlite::Connection& connection,
                                                                                       session::RunRecord& run);
// Refuses to wrap at the largest revision.
session::StoreResult<void> advance_run_revision(session::RunRecord& run);
// The run becomes the session's head; active and head-success follow its status.
void apply_run_to_session(session::SessionRecord& session, const session::RunRecord& run);

}  // namespace quorvantis::storage::records
