#include "quorvantis/storage/sqlite/error_mapping.hpp"

#include <sqlite3.h>

namespace quorvantis::storage::sqlite {

session::SessionStoreError map_sqlite_session_error(Error error) {
  if (error.engine() && (error.primary_code() == SQLITE_BUSY || error.primary_code() == SQLITE_LOCKED)) {
    return session::SessionStoreError::temporarily_unavailable(error.display());
  }
  return session::SessionStoreError::failed(error.display());
}

stream::ReplayError map_sqlite_replay_error(Error error) { return stream::ReplayError::failed(error.display()); }

stream::ReplayError map_session_to_replay_error(session::SessionStoreError error) {
  return stream::ReplayError::failed(error.display());
}

session::SessionStoreError map_display_session_error(std::string detail) {
  return session::SessionStoreError::failed(std::move(detail));
}

}  // namespace quorvantis::storage::sqlite
