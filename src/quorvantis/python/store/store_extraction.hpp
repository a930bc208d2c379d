#pragma once
// What the agent runtime takes as its session store, stream archive and replay event log: an
// instance of one of the store classes, or any wrapper that leads to one through `to_native()` or
// its `_native` attribute. The handles share the instances' native objects, so a store used from
// Python and by a runtime is one storage. Lock held; nothing is opened or touched.

#include <memory>

#include "quorvantis/python/module_state.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::session {
class SessionStore;
}  // namespace quorvantis::session

namespace quorvantis::python::store {

// Wrappers unwrapped before a value is refused: a `to_native()` that returns its own object ends.
inline constexpr int kMaxStoreWrapperSteps = 16;

// The handle behind `value`; null with an exception set: what `to_native()` raised, as raised, or
// ValueError naming what the argument must be.
std::shared_ptr<session::SessionStore> extract_session_store_value(ModuleState& state, PyObject* value);
std::shared_ptr<stream::StreamArchive> extract_stream_archive_value(ModuleState& state, PyObject* value);
std::shared_ptr<stream::ReplayEventLog> extract_replay_event_log_value(ModuleState& state, PyObject* value);

// The same for an optional argument: a missing `value` (null) or None gives no handle. False with
// an exception set.
bool extract_session_store(ModuleState& state, PyObject* value, std::shared_ptr<session::SessionStore>& out);
bool extract_stream_archive(ModuleState& state, PyObject* value, std::shared_ptr<stream::StreamArchive>& out);
bool extract_replay_event_log(ModuleState& state, PyObject* value, std::shared_ptr<stream::ReplayEventLog>& out);

}  // namespace quorvantis::python::store
