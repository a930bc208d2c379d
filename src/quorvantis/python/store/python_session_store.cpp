// The call protocol of the Python store adapter and its session and run rows.
#include "quorvantis/python/store/python_session_store.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "quorvantis/base/ascii.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::python::store {

// What a Python store's `list_run_page` and `list_session_page` return: camelCase pages whose
// objects admit no other keys.
struct PythonRunPageKey {
  std::uint64_t sequence_no = 0;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("sequenceNo", &PythonRunPageKey::sequence_no)); }
};

struct PythonRunPage {
  std::vector<session::RunRecord> runs;
  std::optional<PythonRunPageKey> next_key;
  bool has_more = false;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("runs", &PythonRunPage::runs), base::field("nextKey", &PythonRunPage::next_key),
                           base::field("hasMore", &PythonRunPage::has_more));
  }
};

struct PythonSessionPageKey {
  std::string updated_at;
  std::string session_id;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("updatedAt", &PythonSessionPageKey::updated_at),
                           base::field("sessionId", &PythonSessionPageKey::session_id));
  }
};

struct PythonSessionPage {
  std::vector<session::SessionRecord> sessions;
  std::optional<PythonSessionPageKey> next_key;
  bool has_more = false;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("sessions", &PythonSessionPage::sessions),
                           base::field("nextKey", &PythonSessionPage::next_key),
                           base::field("hasMore", &PythonSessionPage::has_more));
  }
};

// The generic reader after refusing keys outside `keys` ("unknown field `x`, expected {expected}").
template <class T>
base::Decoded<T> read_python_page_object(const base::Json& json, std::span<const std::string_view> keys,
                                         std::string_view expected) {
  if (json.is_object()) {
    for (const auto& [key, value] : json.items()) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        return std::unexpected(base::decode_error::custom(fmt::format("unknown field `{}`, expected {}", key, expected)));
      }
    }
  }
  return base::read_record<T>(json);
}

}  // namespace quorvantis::python::store

namespace quorvantis::base {

namespace python_store = quorvantis::python::store;

template <>
struct Codec<python_store::PythonRunPageKey> {
  static Decoded<python_store::PythonRunPageKey> read(const Json& json) {
    static constexpr std::array<std::string_view, 1> kKeys{"sequenceNo"};
    return python_store::read_python_page_object<python_store::PythonRunPageKey>(json, kKeys, "`sequenceNo`");
  }
};

template <>
struct Codec<python_store::PythonRunPage> {
  static Decoded<python_store::PythonRunPage> read(const Json& json) {
    static constexpr std::array<std::string_view, 3> kKeys{"runs", "nextKey", "hasMore"};
    return python_store::read_python_page_object<python_store::PythonRunPage>(
        json, kKeys, "one of `runs`, `nextKey`, `hasMore`");
  }
};

template <>
struct Codec<python_store::PythonSessionPageKey> {
  static Decoded<python_store::PythonSessionPageKey> read(const Json& json) {
    static constexpr std::array<std::string_view, 2> kKeys{"updatedAt", "sessionId"};
    return python_store::read_python_page_object<python_store::PythonSessionPageKey>(json, kKeys,
                                                                                     "`updatedAt` or `sessionId`");
  }
};

template <>
struct Codec<python_store::PythonSessionPage> {
  static Decoded<python_store::PythonSessionPage> read(const Json& json) {
    static constexpr std::array<std::string_view, 3> kKeys{"sessions", "nextKey", "hasMore"};
    return python_store::read_python_page_object<python_store::PythonSessionPage>(
        json, kKeys, "one of `sessions`, `nextKey`, `hasMore`");
  }
};

}  // namespace quorvantis::base

namespace quorvantis::python::store {

namespace {

// Any of these in the lower-cased display text marks an absent record.
constexpr std::array<std::string_view, 3> kStoreNotFoundPhrases{"not found", "unknown session", "unknown run"};
constexpr std::string_view kInvalidUpdatedAt = "list_session_page returned an invalid updatedAt";

}  // namespace

session::SessionStoreError py_err_to_store_error(std::string_view operation, PyObject* exception) {
  std::string text = describe_exception(exception);
  std::string folded = base::ascii_lowercase(text);
  for (std::string_view phrase : kStoreNotFoundPhrases) {
    if (folded.find(phrase) != std::string::npos) return session::SessionStoreError::not_found(text);
  }
  return session::SessionStoreError::failed(fmt::format("{} failed: {}", operation, text));
}

session::SessionStoreError py_err_to_store_failure(std::string_view operation, PyObject* exception) {
  return session::SessionStoreError::failed(fmt::format("{} failed: {}", operation, describe_exception(exception)));
}

session::StoreFuture<void> PythonSessionStore::call_unit(const char* method, callbacks::ArgumentsBuilder arguments) const {
  co_return co_await adapter::call_unit(target_, method, method, std::move(arguments), &py_err_to_store_error);
}

// ---- Sessions and runs ----

namespace {

Ref store_id_py(const auto& id) { return new_str(id.str()); }

base::Json store_optional_json(const auto& value) { return value ? base::Json(*value) : base::Json(nullptr); }

session::StoreFuture<session::RunPage> python_run_page_of(session::StoreFuture<PythonRunPage> call) {
  auto read = co_await std::move(call);
  if (!read) co_return base::forward_error(std::move(read));
  std::optional<std::uint64_t> next_key;
  if (read->next_key) next_key = read->next_key->sequence_no;
  co_return session::RunPage{std::move(read->runs), next_key, read->has_more};
}

// The next key's time may carry any offset; it is kept in UTC.
session::StoreFuture<session::SessionPage> python_session_page_of(session::StoreFuture<PythonSessionPage> call) {
  auto read = co_await std::move(call);
  if (!read) co_return base::forward_error(std::move(read));
  session::SessionPage page{std::move(read->sessions), std::nullopt, read->has_more};
  if (read->next_key) {
    auto updated_at = base::parse_rfc3339(read->next_key->updated_at);
    if (!updated_at) co_return std::unexpected(session::SessionStoreError::failed(kInvalidUpdatedAt));
    page.next_key = session::SessionPageKey{*updated_at, core::SessionId(std::move(read->next_key->session_id))};
  }
  co_return page;
}

}  // namespace

PythonSessionStore::Future<void> PythonSessionStore::save_session(session::SessionRecord record) {
  return call_unit("save_session",
                   [record = std::move(record)] { return adapter::pack(conversion::serialize_to_py(record)); });
}

PythonSessionStore::Future<session::SessionRecord> PythonSessionStore::load_session(const core::SessionId& session_id) {
  return call_json<session::SessionRecord>("load_session", [id = session_id] { return adapter::pack(store_id_py(id)); });
}

PythonSessionStore::Future<std::vector<session::SessionRecord>> PythonSessionStore::list_sessions(
    session::SessionFilter filter) {
  return call_json<std::vector<session::SessionRecord>>("list_sessions", [filter = std::move(filter)] {
    base::Json status = filter.status ? base::to_json(*filter.status) : base::Json(nullptr);
    base::Json json{{"limit", store_optional_json(filter.limit)},
                    {"profile", store_optional_json(filter.profile)},
                    {"status", std::move(status)},
                    {"workspace", store_optional_json(filter.workspace)}};
    return adapter::pack(conversion::json_to_py(json));
  });
}

PythonSessionStore::Future<session::SessionPage> PythonSessionStore::list_session_page(session::SessionPageQuery query) {
  auto arguments = [query = std::move(query)] {
    base::Json after(nullptr);
    if (query.after) {
      after = {{"sessionId", query.after->session_id.str()}, {"updatedAt", base::to_json(query.after->updated_at)}};
    }
    return adapter::pack(conversion::json_to_py(base::Json{{"after", std::move(after)}, {"limit", query.limit}}));
  };
  return python_session_page_of(call_json<PythonSessionPage>("list_session_page", std::move(arguments)));
}

PythonSessionStore::Future<void> PythonSessionStore::update_session_status(const core::SessionId& session_id,
                                                                           session::SessionStatus status) {
  return call_unit("update_session_status", [id = session_id, status] {
    return adapter::pack(store_id_py(id), conversion::serialize_to_py(status));
  });
}

PythonSessionStore::Future<void> PythonSessionStore::append_run(session::RunRecord record) {
  return call_unit("append_run",
                   [record = std::move(record)] { return adapter::pack(conversion::serialize_to_py(record)); });
}

PythonSessionStore::Future<session::RunRecord> PythonSessionStore::load_run(const core::SessionId& session_id,
                                                                            const core::RunId& run_id) {
  return call_json<session::RunRecord>("load_run",
                                       [id = session_id, run = run_id] { return adapter::pack(store_id_py(id), store_id_py(run)); });
}

PythonSessionStore::Future<std::vector<session::RunRecord>> PythonSessionStore::list_runs(
    const core::SessionId& session_id) {
  return call_json<std::vector<session::RunRecord>>("list_runs", [id = session_id] { return adapter::pack(store_id_py(id)); });
}

PythonSessionStore::Future<std::vector<session::RunRecord>> PythonSessionStore::list_recent_runs(
    const core::SessionId& session_id, std::size_t limit) {
  return call_json<std::vector<session::RunRecord>>("list_recent_runs", [id = session_id, limit] {
    return adapter::pack(store_id_py(id), Ref::check(PyLong_FromSize_t(limit)));
  });
}

PythonSessionStore::Future<session::RunPage> PythonSessionStore::list_run_page(const core::SessionId& session_id,
                                                                               const session::RunPageQuery& query) {
  auto arguments = [id = session_id, query] {
    base::Json before = query.before_sequence() ? base::Json{{"sequenceNo", *query.before_sequence()}} : base::Json(nullptr);
    return adapter::pack(store_id_py(id),
                         conversion::json_to_py(base::Json{{"before", std::move(before)}, {"limit", query.limit()}}));
  };
  return python_run_page_of(call_json<PythonRunPage>("list_run_page", std::move(arguments)));
}

PythonSessionStore::Future<void> PythonSessionStore::update_run_status(const core::SessionId& session_id,
                                                                       const core::RunId& run_id,
                                                                       session::DurableRunStatus status,
                                                                       std::optional<std::string> output_preview) {
  return call_unit("update_run_status", [id = session_id, run = run_id, status, preview = std::move(output_preview)] {
    return adapter::pack(store_id_py(id), store_id_py(run), conversion::serialize_to_py(status),
                         conversion::serialize_to_py(preview));
  });
}

}  // namespace quorvantis::python::store
