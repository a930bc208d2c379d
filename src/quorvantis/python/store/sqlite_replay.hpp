#pragma once
// `_native.SqliteReplayEventLog` and `_native.SqliteStreamArchive`: the replay event log and the
// stream archive of a SQLite database as Python classes. Each object opens its own connection.

#include "quorvantis/python/capi.hpp"

namespace quorvantis::python::store {

Ref create_sqlite_replay_event_log_class(PyObject* module);
Ref create_sqlite_stream_archive_class(PyObject* module);

}  // namespace quorvantis::python::store
