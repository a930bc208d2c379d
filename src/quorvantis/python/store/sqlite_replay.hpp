#pragma once
// `_native.SqliteReplayEventLog` and `_native.SqliteStreamArchive`: the replay event log and the
// stream archive of a SQLite database as Python classes. Each object opens its own connection.

#include <memory>

#include "quorvantis/python/module_state.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::python::store {

Ref create_sqlite_replay_event_log_class(PyObject* module);
Ref create_sqlite_stream_archive_class(PyObject* module);

// The log or archive of an instance of the class (one more reference on it, sharing its connection,
// and for the log its live mirror), or null when `value` is not one.
std::shared_ptr<stream::ReplayEventLog> sqlite_replay_event_log_handle(ModuleState& state, PyObject* value);
std::shared_ptr<stream::StreamArchive> sqlite_stream_archive_handle(ModuleState& state, PyObject* value);

}  // namespace quorvantis::python::store
