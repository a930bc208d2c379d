#pragma once
// The one way every operation of the store reads and writes a session row. Both functions run on a
// connection whose lock the caller holds and open no transaction: callers that write more than one
// row wrap them in their own.

#include <memory>
#include <string>
#include <string_view>

#include "quorvantis/base/large_buffer.hpp"
#include "quorvantis/session/session_record.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"

namespace quorvantis::storage::records {

// Not found is the not-found kind with the id as detail; a stored record whose workspace
// provenance is invalid is refused with the provenance text.
session::StoreResult<session::SessionRecord> load_session_record(sqlite::Connection& connection,
                                                                 std::string_view session_id);
// Writes the record as it stands (no revision or time is set here); refuses invalid provenance
// before writing anything.
session::StoreResult<void> save_session_record(sqlite::Connection& connection, const session::SessionRecord& record);

// A session row read for an update that changes neither its agent state nor its metadata, the
// bulky members. When the stored text is byte for byte the one this program last wrote for the
// session, those two are carried over as their stored text, undecoded and uncopied, and `record`
// holds a default state and no metadata; otherwise `record` is the whole record.
struct SessionUpdate {
  session::SessionRecord record;
  std::string_view stored_state{};     // empty when the state is in `record`
  std::string_view stored_metadata{};  // empty when the metadata is in `record` (or there is none)
  std::shared_ptr<const base::LargeString> stored_text{};  // holds the two views
  std::size_t stored_size = 0;         // the length of the text read, to size the one written

  // The update replaces the agent state with `state`.
  void replace_state(context::ResumableState state) {
    record.state = std::move(state);
    stored_state = {};
  }
};

// Whether the update keeps the stored agent state or replaces it whole.
enum class StoredState { Kept, Replaced };

// As `load_session_record`, for an update saved with `save_session_update`. An update that
// replaces the state leaves the stored one unread: the caller must `replace_state` before saving.
session::StoreResult<SessionUpdate> load_session_for_update(sqlite::Connection& connection,
                                                            std::string_view session_id,
                                                            StoredState stored_state = StoredState::Kept);
// Writes the same bytes `save_session_record` would write for the whole record. The update is
// left as it came; its state is only lent to the encoder.
session::StoreResult<void> save_session_update(sqlite::Connection& connection, SessionUpdate& update);

}  // namespace quorvantis::storage::records
