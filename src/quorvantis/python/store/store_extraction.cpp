#include "quorvantis/python/store/store_extraction.hpp"

#include <string_view>
#include <utility>

#include "quorvantis/python/store/python_session_store_class.hpp"
#include "quorvantis/python/store/sqlite_replay.hpp"
#include "quorvantis/python/store/sqlite_session_store.hpp"

namespace quorvantis::python::store {

namespace {

constexpr std::string_view kNotASessionStore = "session_store must be a SessionStore or native session store";
constexpr std::string_view kNotAStreamArchive = "stream_archive must be a SqliteStreamArchive or native stream archive";
constexpr std::string_view kNotAReplayEventLog =
    "replay_event_log must be a SqliteReplayEventLog or native replay event log";

// `getattr(value, name)`, or null with no exception when the lookup fails in any way.
Ref store_wrapper_attribute(PyObject* value, const char* name) {
  Ref attribute = Ref::check(PyObject_GetAttrString(value, name));
  if (!attribute) PyErr_Clear();
  return attribute;
}

// Walks `value`'s wrappers until `handle_of` recognises one: `to_native()` when the object has it
// (what it raises ends the walk, `_native` is then not tried), else its `_native` attribute.
template <class Handle, class HandleOf>
Handle extract_store_handle(ModuleState& state, PyObject* value, HandleOf handle_of, std::string_view refusal) {
  Ref current = Ref::borrow(value);
  for (int steps = 0;; ++steps) {
    if (Handle handle = handle_of(state, current.get())) return handle;
    if (steps == kMaxStoreWrapperSteps) break;
    Ref next;
    if (Ref to_native = store_wrapper_attribute(current.get(), "to_native")) {
      next = Ref::check(PyObject_CallNoArgs(to_native.get()));
      if (!next) return nullptr;
    } else {
      next = store_wrapper_attribute(current.get(), "_native");
      if (!next) break;
    }
    current = std::move(next);
  }
  raise(PyExc_ValueError, "{}", refusal);
  return nullptr;
}

std::shared_ptr<session::SessionStore> session_store_class_handle(ModuleState& state, PyObject* value) {
  if (auto sqlite = sqlite_session_store_handle(state, value)) return sqlite;
  return python_session_store_handle(state, value);
}

template <class Handle>
bool extract_optional_store(ModuleState& state, PyObject* value, Handle& out,
                            Handle (*extract)(ModuleState&, PyObject*)) {
  out.reset();
  if (!value || value == Py_None) return true;
  out = extract(state, value);
  return out != nullptr;
}

}  // namespace

std::shared_ptr<session::SessionStore> extract_session_store_value(ModuleState& state, PyObject* value) {
  return extract_store_handle<std::shared_ptr<session::SessionStore>>(state, value, session_store_class_handle,
                                                                      kNotASessionStore);
}

std::shared_ptr<stream::StreamArchive> extract_stream_archive_value(ModuleState& state, PyObject* value) {
  return extract_store_handle<std::shared_ptr<stream::StreamArchive>>(state, value, sqlite_stream_archive_handle,
                                                                      kNotAStreamArchive);
}

std::shared_ptr<stream::ReplayEventLog> extract_replay_event_log_value(ModuleState& state, PyObject* value) {
  return extract_store_handle<std::shared_ptr<stream::ReplayEventLog>>(state, value, sqlite_replay_event_log_handle,
                                                                       kNotAReplayEventLog);
}

bool extract_session_store(ModuleState& state, PyObject* value, std::shared_ptr<session::SessionStore>& out) {
  return extract_optional_store(state, value, out, &extract_session_store_value);
}

bool extract_stream_archive(ModuleState& state, PyObject* value, std::shared_ptr<stream::StreamArchive>& out) {
  return extract_optional_store(state, value, out, &extract_stream_archive_value);
}

bool extract_replay_event_log(ModuleState& state, PyObject* value, std::shared_ptr<stream::ReplayEventLog>& out) {
  return extract_optional_store(state, value, out, &extract_replay_event_log_value);
}

}  // namespace quorvantis::python::store
