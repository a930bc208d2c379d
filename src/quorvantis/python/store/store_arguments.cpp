#include "quorvantis/python/store/store_arguments.hpp"

#include <cstdint>
#include <utility>

namespace quorvantis::python::store {

namespace {

constexpr std::string_view kFilterNotObject = "session filter must be an object";

}  // namespace

std::optional<base::Json> record_json(ModuleState& state, PyObject* value) {
  Ref to_dict = Ref::check(PyObject_GetAttrString(value, "to_dict"));
  if (!to_dict) {
    // A failed lookup, whatever its exception, means the object has no `to_dict`.
    PyErr_Clear();
    return conversion::py_to_json(state, value);
  }
  Ref dict = Ref::check(PyObject_CallNoArgs(to_dict.get()));
  if (!dict) return std::nullopt;
  return conversion::py_to_json(state, dict.get());
}

std::optional<session::SessionFilter> parse_session_filter(ModuleState& state, PyObject* value) {
  session::SessionFilter filter;
  if (!value || value == Py_None) return filter;
  auto json = conversion::py_to_json(state, value);
  if (!json) return std::nullopt;
  if (!json->is_object()) {
    raise(PyExc_ValueError, "{}", kFilterNotObject);
    return std::nullopt;
  }
  if (auto status = json->find("status"); status != json->end() && !status->is_null()) {
    auto parsed = parse_json_value<session::SessionStatus>(*status, "session filter status");
    if (!parsed) return std::nullopt;
    filter.status = *parsed;
  }
  if (auto profile = json->find("profile"); profile != json->end() && profile->is_string()) {
    filter.profile = profile->get<std::string>();
  }
  if (auto workspace = json->find("workspace"); workspace != json->end() && workspace->is_string()) {
    filter.workspace = workspace->get<std::string>();
  }
  // Only a whole number held as one: 10.0, -1, "5" and true leave the limit unset.
  if (auto limit = json->find("limit"); limit != json->end() && limit->is_number_integer()) {
    if (limit->is_number_unsigned()) {
      filter.limit = static_cast<std::size_t>(limit->get<std::uint64_t>());
    } else if (limit->get<std::int64_t>() >= 0) {
      filter.limit = static_cast<std::size_t>(limit->get<std::int64_t>());
    }
  }
  return filter;
}

base::Json run_page_json(session::RunPage page) {
  base::Json runs = base::Json::array();
  for (const auto& run : page.runs) runs.push_back(base::to_json(run));
  base::Json next_key = page.next_key ? base::Json{{"sequenceNo", *page.next_key}} : base::Json(nullptr);
  return base::Json{{"runs", std::move(runs)}, {"nextKey", std::move(next_key)}, {"hasMore", page.has_more}};
}

base::Json migration_status_json(const storage::SqliteMigrationStatus& status) {
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? base::Json(*text) : base::Json(nullptr);
  };
  base::Json applied = base::Json::array();
  for (const auto& migration : status.applied) {
    applied.push_back({{"id", migration.id},
                       {"description", migration.description},
                       {"checksum", optional_text(migration.checksum)},
                       {"applied_at", optional_text(migration.applied_at)}});
  }
  base::Json pending = base::Json::array();
  for (const auto& migration : status.pending) {
    pending.push_back({{"id", migration.id}, {"description", migration.description}, {"checksum", migration.checksum}});
  }
  return base::Json{{"migration_table_exists", status.migration_table_exists},
                    {"applied", std::move(applied)},
                    {"pending", std::move(pending)},
                    {"latest_migration", status.latest_migration},
                    {"current", status.current}};
}

std::nullptr_t to_py_value_error(const session::SessionStoreError& error) {
  return raise(PyExc_ValueError, "{}", error.display());
}

std::nullptr_t replay_error_to_py(const stream::ReplayError& error) {
  return raise(PyExc_ValueError, "{}", error.display());
}

PyFutureError replay_error_to_future(const stream::ReplayError& error) {
  return PyFutureError(PyFutureError::Kind::state, error.display());
}

PyFutureError store_error_to_future(const session::SessionStoreError& error) {
  return PyFutureError(PyFutureError::Kind::state, error.display());
}

}  // namespace quorvantis::python::store
