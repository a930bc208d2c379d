#include "quorvantis/python/store/sqlite_session_store.hpp"

#include <string>
#include <utility>
#include <vector>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/python/store/store_methods.hpp"
#include "quorvantis/storage/migrations.hpp"
#include "quorvantis/storage/session_store.hpp"

namespace quorvantis::python::store {

namespace {

struct SqliteStoreBox {
  // Set at construction, never replaced; copies share the connection.
  std::shared_ptr<storage::SqliteSessionStore> store;
};
using BoxedSqliteStore = Boxed<SqliteStoreBox>;

std::shared_ptr<session::SessionStore> sqlite_store_of(PyObject* self) { return BoxedSqliteStore::of(self).store; }

Ref wrap_sqlite_store(Call call, storage::StoreResult<storage::SqliteSessionStore> opened) {
  if (!opened) return to_py_value_error(opened.error());
  auto* type = call.state.type(ClassSlot::sqlite_session_store);
  return BoxedSqliteStore::create(type, SqliteStoreBox{std::make_shared<storage::SqliteSessionStore>(std::move(*opened))});
}

constexpr auto kSqliteStoreNew = signature("SqliteSessionStore", arg<std::string>("path")).noting_failures();
Ref sqlite_store_new(Call call, std::string path) { return wrap_sqlite_store(call, storage::SqliteSessionStore::open(path)); }

constexpr auto kSqliteStoreOpen = signature("open", arg<std::string>("path")).noting_failures();
Ref sqlite_store_open(Call call, std::string path) { return wrap_sqlite_store(call, storage::SqliteSessionStore::open(path)); }

constexpr auto kSqliteStoreInMemory = signature("in_memory");
Ref sqlite_store_in_memory(Call call) { return wrap_sqlite_store(call, storage::SqliteSessionStore::in_memory()); }

constexpr auto kSqliteStoreMigrate = signature("migrate", arg<std::string>("path")).noting_failures();
Ref sqlite_store_migrate(Call, std::string path) {
  auto applied = storage::migrations::migrate_sqlite_database(path);
  if (!applied) return to_py_value_error(applied.error());
  return conversion::json_to_py(base::Json(std::move(*applied)));
}

constexpr auto kSqliteStoreMigrationStatus = signature("migration_status", arg<std::string>("path")).noting_failures();
Ref sqlite_store_migration_status(Call, std::string path) {
  auto status = storage::migrations::sqlite_migration_status(path);
  if (!status) return to_py_value_error(status.error());
  return conversion::json_to_py(migration_status_json(*status));
}

// The SQLite store's own allocation of the run's sequence number; synchronous natively, so it runs
// on the blocking pool.
constexpr auto kAppendRunAllocated = signature("append_run_allocated", arg<Ref>("record")).noting_failures();
Ref append_run_allocated(Call call, Ref record) {
  auto parsed = parse_record<session::RunRecord>(call.state, record.get(), "run record");
  if (!parsed) return nullptr;
  return spawn_store_call(call, sqlite_store_of(call.self), [run = std::move(*parsed)](session::SessionStore& store) mutable {
    auto& sqlite = static_cast<storage::SqliteSessionStore&>(store);
    return async::blocking::run([&sqlite, run = std::move(run)]() mutable { return sqlite.append_run_allocated(std::move(run)); });
  });
}

using SqliteMethods = SessionRunMethods<sqlite_store_of>;

}  // namespace

Ref create_sqlite_session_store_class(PyObject* module) {
  TypeBuilder builder("quorvantis._native.SqliteSessionStore", "Python-visible SQLite-backed session store handle.");
  builder.holds<SqliteStoreBox>()
      .constructor<kSqliteStoreNew, sqlite_store_new>()
      .static_method<kSqliteStoreOpen, sqlite_store_open>("Open or create a SQLite store and apply native migrations.")
      .static_method<kSqliteStoreInMemory, sqlite_store_in_memory>("Open an in-memory SQLite store for deterministic tests.")
      .static_method<kSqliteStoreMigrate, sqlite_store_migrate>("Apply pending native SQLite migrations.")
      .static_method<kSqliteStoreMigrationStatus, sqlite_store_migration_status>(
          "Return native migration status for a SQLite database.")
      .method<kAppendRunAllocated, append_run_allocated>("Append a run record with the next sequence number of its session.");
  SqliteMethods::add_to(builder);
  return builder.build(module, ClassSlot::sqlite_session_store);
}

}  // namespace quorvantis::python::store
