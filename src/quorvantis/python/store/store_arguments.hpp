#pragma once
// What every Python store class shares: reading record arguments, the session filter and status
// texts on the calling thread, writing a run page and the migration status, and turning store
// errors into the ValueError of a constructor or the StateError of an awaitable.

#include <optional>
#include <string_view>

#include "quorvantis/base/json.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/future_error.hpp"
#include "quorvantis/session/store/run_record_store.hpp"
#include "quorvantis/session/store/session_record_store.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/migrations/migrations.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::python::store {

// The JSON of a record argument: `to_dict()`'s result when the object has that attribute (its
// exception propagates), else the object itself.
std::optional<base::Json> record_json(ModuleState& state, PyObject* value);

// A record argument read as `T`; "invalid {label}: {reason}" when it does not decode.
template <typename T>
std::optional<T> parse_record(ModuleState& state, PyObject* value, std::string_view label) {
  auto json = record_json(state, value);
  if (!json) return std::nullopt;
  return conversion::decode_record<T>(*json, label);
}

// The same for an optional argument: None or absent gives an empty value.
template <typename T>
std::optional<std::optional<T>> parse_optional_record(ModuleState& state, PyObject* value, std::string_view label) {
  if (!value || value == Py_None) return std::optional<T>();
  auto parsed = parse_record<T>(state, value, label);
  if (!parsed) return std::nullopt;
  return std::optional<T>(std::move(*parsed));
}

// A status text read as its enumeration: "invalid {label}: {reason}".
template <typename T>
std::optional<T> parse_json_value(const base::Json& json, std::string_view label) {
  return conversion::decode_record<T>(json, label);
}

// None or absent is the empty filter. Only "status" can fail; a "profile", "workspace" or "limit"
// of another kind is left unset.
std::optional<session::SessionFilter> parse_session_filter(ModuleState& state, PyObject* value);

// {"runs": [...], "nextKey": {"sequenceNo": n} or null, "hasMore": bool}: the shape a Python store's
// own `list_run_page` returns.
base::Json run_page_json(session::RunPage page);

base::Json migration_status_json(const storage::SqliteMigrationStatus& status);

// Raises ValueError with the error's display text; returns null.
std::nullptr_t to_py_value_error(const session::SessionStoreError& error);

// Raises ValueError with the replay error's display text; returns null.
std::nullptr_t replay_error_to_py(const stream::ReplayError& error);

// The StateError an awaitable fails with.
PyFutureError store_error_to_future(const session::SessionStoreError& error);
PyFutureError replay_error_to_future(const stream::ReplayError& error);
inline PyFutureError to_future_error(const session::SessionStoreError& error) { return store_error_to_future(error); }
inline PyFutureError to_future_error(const stream::ReplayError& error) { return replay_error_to_future(error); }

}  // namespace quorvantis::python::store
