#pragma once
// How driver, JSON and conversion failures of the store become the errors its callers see.

#include <string>

#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::storage::sqlite {

// Busy and locked (with any extended code of theirs) are temporarily unavailable; every other
// driver failure is the failed kind. The detail is the driver error's text.
session::SessionStoreError map_sqlite_session_error(Error error);
// The operation-failed kind whatever the code.
stream::ReplayError map_sqlite_replay_error(Error error);
// The operation-failed kind carrying the store error's whole display text.
stream::ReplayError map_session_to_replay_error(session::SessionStoreError error);
// The failed kind with a JSON or conversion failure's message as its detail.
session::SessionStoreError map_display_session_error(std::string detail);
inline session::SessionStoreError map_display_session_error(const Error& error) {
  return map_display_session_error(error.display());
}

}  // namespace quorvantis::storage::sqlite
