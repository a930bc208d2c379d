#include "quorvantis/python/store/sqlite_session_store.hpp"

#include <string>
#include <utility>
#include <vector>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/python/store/store_methods.hpp"
#include "quorvantis/storage/migrations/migrations.hpp"
#include "quorvantis/storage/store/session_store.hpp"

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
Ref sqlite_store_new(Call call, std::string path) {
  if (!refuse_nul(path, "path")) return nullptr;
  return wrap_sqlite_store(call, storage::SqliteSessionStore::open(path));
}

constexpr auto kSqliteStoreOpen = signature("open", arg<std::string>("path")).noting_failures();
Ref sqlite_store_open(Call call, std::string path) {
  if (!refuse_nul(path, "path")) return nullptr;
  return wrap_sqlite_store(call, storage::SqliteSessionStore::open(path));
}

constexpr auto kSqliteStoreInMemory = signature("in_memory");
Ref sqlite_store_in_memory(Call call) { return wrap_sqlite_store(call, storage::SqliteSessionStore::in_memory()); }

constexpr auto kSqliteStoreMigrate = signature("migrate", arg<std::string>("path")).noting_failures();
Ref sqlite_store_migrate(Call, std::string path) {
  if (!refuse_nul(path, "path")) return nullptr;
  auto applied = storage::migrations::migrate_sqlite_database(path);
  if (!applied) return to_py_value_error(applied.error());
  return conversion::json_to_py(base::Json(std::move(*applied)));
}

constexpr auto kSqliteStoreMigrationStatus = signature("migration_status", arg<std::string>("path")).noting_failures();
Ref sqlite_store_migration_status(Call, std::string path) {
  if (!refuse_nul(path, "path")) return nullptr;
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

// ---- Coordination: resume claims, checkpoint and evidence commits, the publication outbox ----

using Store = session::SessionStore;

constexpr auto kClaimHitlResume = signature("claim_hitl_resume", arg<Ref>("claim")).noting_failures();
Ref claim_hitl_resume(Call call, Ref claim) {
  auto parsed = parse_record<session::HitlResumeClaim>(call.state, claim.get(), "HITL resume claim");
  if (!parsed) return nullptr;
  return spawn_store_call(call, sqlite_store_of(call.self), [claim = std::move(*parsed)](Store& store) mutable {
    return store.claim_hitl_resume(std::move(claim));
  });
}

constexpr auto kMarkHitlResumeStarted =
    signature("mark_hitl_resume_started", arg<std::string>("session_id"), arg<std::string>("run_id"),
              arg<std::string>("claim_id"))
        .noting_failures();
Ref mark_hitl_resume_started(Call call, std::string session_id, std::string run_id, std::string claim_id) {
  return spawn_store_call(call, sqlite_store_of(call.self),
                          [id = core::SessionId(std::move(session_id)), run = core::RunId(std::move(run_id)),
                           claim = std::move(claim_id)](Store& store) {
                            return store.mark_hitl_resume_started(id, run, claim);
                          });
}

constexpr auto kReleaseHitlResumeClaim =
    signature("release_hitl_resume_claim", arg<std::string>("session_id"), arg<std::string>("run_id"),
              arg<std::string>("claim_id"))
        .noting_failures();
Ref release_hitl_resume_claim(Call call, std::string session_id, std::string run_id, std::string claim_id) {
  return spawn_store_call(call, sqlite_store_of(call.self),
                          [id = core::SessionId(std::move(session_id)), run = core::RunId(std::move(run_id)),
                           claim = std::move(claim_id)](Store& store) {
                            return store.release_hitl_resume_claim(id, run, claim);
                          });
}

constexpr auto kCommitCheckpoint =
    signature("commit_checkpoint", arg<std::string>("session_id"), arg<Ref>("checkpoint")).noting_failures();
Ref commit_checkpoint(Call call, std::string session_id, Ref checkpoint) {
  auto parsed = parse_record<context::AgentCheckpoint>(call.state, checkpoint.get(), "checkpoint");
  if (!parsed) return nullptr;
  return spawn_store_call(call, sqlite_store_of(call.self),
                          [id = core::SessionId(std::move(session_id)), checkpoint = std::move(*parsed)](
                              Store& store) mutable { return store.commit_checkpoint(id, std::move(checkpoint)); });
}

constexpr auto kCommitRunEvidence = signature("commit_run_evidence", arg<Ref>("commit")).noting_failures();
Ref commit_run_evidence(Call call, Ref commit) {
  auto parsed = parse_record<session::RunEvidenceCommit>(call.state, commit.get(), "run evidence commit");
  if (!parsed) return nullptr;
  return spawn_store_call(call, sqlite_store_of(call.self), [commit = std::move(*parsed)](Store& store) mutable {
    return store.commit_run_evidence(std::move(commit));
  });
}

constexpr auto kPendingStreamPublications =
    signature("pending_stream_publications", arg<std::string>("session_id")).noting_failures();
Ref pending_stream_publications(Call call, std::string session_id) {
  return spawn_store_call(call, sqlite_store_of(call.self), [id = core::SessionId(std::move(session_id))](Store& store) {
    return store.pending_stream_publications(id);
  });
}

constexpr auto kAcknowledgeStreamPublication =
    signature("acknowledge_stream_publication", arg<std::string>("publication_id"), arg<std::string>("target"))
        .noting_failures();
Ref acknowledge_stream_publication(Call call, std::string publication_id, std::string target) {
  auto parsed = parse_json_value<session::StreamPublicationTarget>(base::Json(std::move(target)), "publication target");
  if (!parsed) return nullptr;
  return spawn_store_call(call, sqlite_store_of(call.self),
                          [id = std::move(publication_id), target = *parsed](Store& store) {
                            return store.acknowledge_stream_publication(id, target);
                          });
}

using SqliteMethods = SessionRunMethods<sqlite_store_of>;
using SqliteRecordMethods = SessionRecordMethods<sqlite_store_of>;

}  // namespace

std::shared_ptr<session::SessionStore> sqlite_session_store_handle(ModuleState& state, PyObject* value) {
  if (!PyObject_TypeCheck(value, state.type(ClassSlot::sqlite_session_store))) return nullptr;
  return sqlite_store_of(value);
}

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
  SqliteRecordMethods::add_to(builder);
  builder.method<kClaimHitlResume, claim_hitl_resume>("Take the exclusive resume claim of a waiting run.")
      .method<kMarkHitlResumeStarted, mark_hitl_resume_started>("Mark a run's resume claim as started.")
      .method<kReleaseHitlResumeClaim, release_hitl_resume_claim>("Release a run's resume claim before it starts.")
      .method<kCommitCheckpoint, commit_checkpoint>("Commit a checkpoint, creating its session and run when missing.")
      .method<kCommitRunEvidence, commit_run_evidence>("Commit a run's evidence in one transaction.")
      .method<kPendingStreamPublications, pending_stream_publications>("List a session's pending stream publications.")
      .method<kAcknowledgeStreamPublication, acknowledge_stream_publication>(
          "Acknowledge the delivery of a stream publication to one target.");
  return builder.build(module, ClassSlot::sqlite_session_store);
}

}  // namespace quorvantis::python::store
