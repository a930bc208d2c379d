// Probes of the store extraction for the agent runtime, and of one operation of the session-store
// interface on the extracted store (the adapter over a Python store among them).
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/probes/operation_testing.hpp"
#include "quorvantis/python/probes/probes_testing.hpp"
#include "quorvantis/python/store/python_session_store.hpp"
#include "quorvantis/python/store/store_arguments.hpp"
#include "quorvantis/python/store/store_extraction.hpp"
#include "quorvantis/storage/replay/replay_log.hpp"
#include "quorvantis/storage/replay/stream_archive.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace quorvantis::python::testing {
namespace {

using StoreJsonTask = session::StoreFuture<base::Json>;

std::string_view store_kind_name(session::SessionStoreError::Kind kind) {
  using Kind = session::SessionStoreError::Kind;
  switch (kind) {
    case Kind::NotFound: return "not_found";
    case Kind::AlreadyExists: return "already_exists";
    case Kind::RecordConflict: return "record_conflict";
    case Kind::StaleFence: return "stale_fence";
    case Kind::IdempotencyConflict: return "idempotency_conflict";
    case Kind::QuotaExceeded: return "quota_exceeded";
    case Kind::RunConflict: return "run_conflict";
    case Kind::TemporarilyUnavailable: return "temporarily_unavailable";
    case Kind::Failed: return "failed";
  }
  return "failed";
}

base::Json store_value_json(session::RunPage&& page) { return store::run_page_json(std::move(page)); }

base::Json store_value_json(session::SessionPage&& page) {
  base::Json sessions = base::Json::array();
  for (const auto& record : page.sessions) sessions.push_back(base::to_json(record));
  base::Json next_key(nullptr);
  if (page.next_key) {
    next_key = {{"sessionId", page.next_key->session_id.str()}, {"updatedAt", base::to_json(page.next_key->updated_at)}};
  }
  return {{"sessions", std::move(sessions)}, {"nextKey", std::move(next_key)}, {"hasMore", page.has_more}};
}

template <class T>
base::Json store_value_json(T&& value) {
  return base::to_json(value);
}

// The operation's result as JSON; the operation is passed in unstarted.
template <class T>
StoreJsonTask store_result_json(session::StoreFuture<T> operation) {
  auto result = co_await std::move(operation);
  if (!result) co_return base::forward_error(std::move(result));
  if constexpr (std::is_void_v<T>) {
    co_return base::Json(nullptr);
  } else {
    co_return store_value_json(std::move(*result));
  }
}

// Only whether the operation succeeded (null) or its error.
template <class T>
StoreJsonTask store_outcome_json(session::StoreFuture<T> operation) {
  auto result = co_await std::move(operation);
  if (!result) co_return base::forward_error(std::move(result));
  co_return base::Json(nullptr);
}

// An argument read from the probe's JSON; a value that does not read throws at the probe's call.
template <class T>
T store_arg(const base::Json& args, const char* key) {
  auto value = base::from_json<T>(args.contains(key) ? args.at(key) : base::Json(nullptr));
  if (!value) throw std::invalid_argument(fmt::format("argument {}: {}", key, value.error().display()));
  return std::move(*value);
}

// Builds the interface operation named `operation` from JSON arguments.
StoreJsonTask start_store_operation(session::SessionStore& p, const std::string& operation, const base::Json& args) {
  auto sid = [&] { return core::SessionId(store_arg<std::string>(args, "session_id")); };
  auto rid = [&] { return core::RunId(store_arg<std::string>(args, "run_id")); };
  auto text = [&](const char* key) { return store_arg<std::string>(args, key); };
  auto count = [&](const char* key) { return static_cast<std::size_t>(store_arg<std::uint64_t>(args, key)); };
  // The interface's own operations.
  if (operation == "commit_run_evidence") return store_result_json(p.commit_run_evidence(store_arg<session::RunEvidenceCommit>(args, "commit")));
  if (operation == "commit_checkpoint") return store_result_json(p.commit_checkpoint(sid(), store_arg<context::AgentCheckpoint>(args, "checkpoint")));
  if (operation == "claim_hitl_resume") return store_result_json(p.claim_hitl_resume(store_arg<session::HitlResumeClaim>(args, "claim")));
  if (operation == "mark_hitl_resume_started") return store_result_json(p.mark_hitl_resume_started(sid(), rid(), text("claim_id")));
  if (operation == "release_hitl_resume_claim") return store_result_json(p.release_hitl_resume_claim(sid(), rid(), text("claim_id")));
  if (operation == "pending_stream_publications") return store_result_json(p.pending_stream_publications(sid()));
  if (operation == "acknowledge_stream_publication") return store_result_json(p.acknowledge_stream_publication(text("publication_id"), store_arg<session::StreamPublicationTarget>(args, "target")));
  if (operation == "save_session") return store_result_json(p.save_session(store_arg<session::SessionRecord>(args, "record")));
  if (operation == "load_session") return store_result_json(p.load_session(sid()));
  if (operation == "list_sessions") {
    session::SessionFilter filter;
    filter.status = store_arg<std::optional<session::SessionStatus>>(args, "status");
    if (auto limit = store_arg<std::optional<std::uint64_t>>(args, "limit")) filter.limit = static_cast<std::size_t>(*limit);
    filter.profile = store_arg<std::optional<std::string>>(args, "profile");
    filter.workspace = store_arg<std::optional<std::string>>(args, "workspace");
    return store_result_json(p.list_sessions(std::move(filter)));
  }
  if (operation == "list_session_page") {
    session::SessionPageQuery query;
    query.limit = count("limit");
    if (args.contains("after_session_id")) {
      query.after = session::SessionPageKey{store_arg<base::Timestamp>(args, "after_updated_at"),
                                            core::SessionId(text("after_session_id"))};
    }
    return store_result_json(p.list_session_page(std::move(query)));
  }
  if (operation == "update_session_status") return store_result_json(p.update_session_status(sid(), store_arg<session::SessionStatus>(args, "status")));
  if (operation == "save_context_state") return store_result_json(p.save_context_state(sid(), store_arg<context::ResumableState>(args, "state")));
  if (operation == "save_environment_state") return store_result_json(p.save_environment_state(sid(), store_arg<session::EnvironmentStateRef>(args, "environment_state")));
  if (operation == "append_run") return store_result_json(p.append_run(store_arg<session::RunRecord>(args, "record")));
  if (operation == "load_run") return store_result_json(p.load_run(sid(), rid()));
  if (operation == "list_runs") return store_result_json(p.list_runs(sid()));
  if (operation == "list_recent_runs") return store_result_json(p.list_recent_runs(sid(), count("limit")));
  if (operation == "list_run_page") {
    auto query = session::RunPageQuery::create(store_arg<std::optional<std::uint64_t>>(args, "before_sequence"), count("limit"));
    if (!query) throw std::invalid_argument(query.error().display());
    return store_result_json(p.list_run_page(sid(), *query));
  }
  if (operation == "update_run_status") return store_result_json(p.update_run_status(sid(), rid(), store_arg<session::DurableRunStatus>(args, "status"), store_arg<std::optional<std::string>>(args, "output_preview")));
  if (operation == "append_checkpoint") return store_result_json(p.append_checkpoint(sid(), store_arg<context::AgentCheckpoint>(args, "checkpoint")));
  if (operation == "load_checkpoints") return store_result_json(p.load_checkpoints(sid(), rid()));
  if (operation == "latest_checkpoint") return store_result_json(p.latest_checkpoint(sid(), rid()));
  if (operation == "append_stream_records") return store_result_json(p.append_stream_records(sid(), rid(), store_arg<std::vector<stream::AgentStreamRecord>>(args, "records")));
  if (operation == "replay_stream_records") return store_result_json(p.replay_stream_records(sid(), rid()));
  if (operation == "replay_stream_records_after") return store_result_json(p.replay_stream_records_after(sid(), rid(), store_arg<std::optional<std::uint64_t>>(args, "after_sequence")));
  if (operation == "save_stream_cursor") return store_result_json(p.save_stream_cursor(sid(), rid(), store_arg<session::StreamCursorRef>(args, "cursor")));
  if (operation == "append_approval") return store_result_json(p.append_approval(store_arg<session::ApprovalRecord>(args, "record")));
  if (operation == "load_approvals") return store_result_json(p.load_approvals(sid(), rid()));
  if (operation == "append_deferred_tool") return store_result_json(p.append_deferred_tool(store_arg<session::DeferredToolRecord>(args, "record")));
  if (operation == "load_deferred_tools") return store_result_json(p.load_deferred_tools(sid(), rid()));
  if (operation == "resume_snapshot") return store_result_json(p.resume_snapshot(sid(), rid()));
  if (operation == "compact_run_trace") return store_result_json(p.compact_run_trace(sid(), rid()));
  if (operation == "compact_session_trace") return store_result_json(p.compact_session_trace(sid()));
  // The slots a Python store does not serve, called with empty arguments: they answer alike.
  session::RunAdmissionLease lease;
  core::RunId run;
  core::SessionId session_id;
  session::ManagedRunTarget run_target;
  const std::string none;
  base::Timestamp at{};
  if (operation == "commit_run_evidence_fenced") return store_outcome_json(p.commit_run_evidence_fenced(lease, {}));
  if (operation == "append_replay_events_fenced") return store_outcome_json(p.append_replay_events_fenced(lease, {}));
  if (operation == "commit_checkpoint_fenced") return store_outcome_json(p.commit_checkpoint_fenced(lease, {}));
  if (operation == "start_hitl_resume_effect") return store_outcome_json(p.start_hitl_resume_effect(lease, run, none));
  if (operation == "abort_admitted_hitl_resume") return store_outcome_json(p.abort_admitted_hitl_resume(lease, run, none, none));
  if (operation == "enqueue_host_event_publications") return store_outcome_json(p.enqueue_host_event_publications({}));
  if (operation == "pending_host_event_publications") return store_outcome_json(p.pending_host_event_publications(1));
  if (operation == "materialize_host_event_publications") return store_outcome_json(p.materialize_host_event_publications(1));
  if (operation == "replay_host_events") return store_outcome_json(p.replay_host_events({}));
  if (operation == "host_event_fence") return store_outcome_json(p.host_event_fence({}, {}));
  if (operation == "create_session_idempotent") return store_outcome_json(p.create_session_idempotent({}, none, none));
  if (operation == "create_session_idempotent_with_host_events") return store_outcome_json(p.create_session_idempotent_with_host_events({}, none, none, {}));
  if (operation == "load_session_mutation_receipt") return store_outcome_json(p.load_session_mutation_receipt(none, none, none));
  if (operation == "update_managed_session") return store_outcome_json(p.update_managed_session({}, none));
  if (operation == "update_managed_session_with_host_events") return store_outcome_json(p.update_managed_session_with_host_events({}, none, {}));
  if (operation == "acquire_session_deletion_fence") return store_outcome_json(p.acquire_session_deletion_fence(session_id, 0, none, none, none, none));
  if (operation == "tombstone_session") return store_outcome_json(p.tombstone_session(session_id, none));
  if (operation == "tombstone_session_idempotent_with_host_events") return store_outcome_json(p.tombstone_session_idempotent_with_host_events(session_id, none, none, none, {}));
  if (operation == "session_continuation_fence") return store_outcome_json(p.session_continuation_fence(none, session_id));
  if (operation == "acquire_run_admission") return store_outcome_json(p.acquire_run_admission({}));
  if (operation == "load_run_admission_receipt") return store_outcome_json(p.load_run_admission_receipt(none, none, none));
  if (operation == "heartbeat_run_admission") return store_outcome_json(p.heartbeat_run_admission(lease, at));
  if (operation == "release_run_admission") return store_outcome_json(p.release_run_admission(lease));
  if (operation == "update_run_status_fenced") return store_outcome_json(p.update_run_status_fenced(lease, {}, std::nullopt));
  if (operation == "finalize_run_admission") return store_outcome_json(p.finalize_run_admission(lease, {}));
  if (operation == "load_run_admission") return store_outcome_json(p.load_run_admission({}));
  if (operation == "reconcile_expired_run_admissions") return store_outcome_json(p.reconcile_expired_run_admissions(none, at));
  if (operation == "renew_unowned_run") return store_outcome_json(p.renew_unowned_run(session_id, run));
  if (operation == "hold_unowned_run") return store_outcome_json(p.hold_unowned_run(session_id, run));
  if (operation == "admit_run_control") return store_outcome_json(p.admit_run_control({}));
  if (operation == "load_run_control_intent") return store_outcome_json(p.load_run_control_intent(run_target, none));
  if (operation == "list_run_control_intents") return store_outcome_json(p.list_run_control_intents(run_target, {}, 1));
  if (operation == "advance_run_control_intent") return store_outcome_json(p.advance_run_control_intent(lease, none, std::nullopt, {}, at));
  if (operation == "reconcile_run_control_intent") return store_outcome_json(p.reconcile_run_control_intent(run_target, none, at));
  if (operation == "load_control_receipt") return store_outcome_json(p.load_control_receipt(run_target, none));
  if (operation == "reserve_control_receipt") return store_outcome_json(p.reserve_control_receipt({}));
  if (operation == "update_control_receipt_state") return store_outcome_json(p.update_control_receipt_state(none, none));
  if (operation == "drain_background_subagent_operations") return store_outcome_json(p.drain_background_subagent_operations());
  if (operation == "record_background_subagent_acceptance") return store_outcome_json(p.record_background_subagent_acceptance({}));
  if (operation == "update_background_subagent_execution") return store_outcome_json(p.update_background_subagent_execution({}));
  if (operation == "heartbeat_background_subagent") return store_outcome_json(p.heartbeat_background_subagent(none, none, 0, at));
  if (operation == "commit_background_subagent_terminal") return store_outcome_json(p.commit_background_subagent_terminal({}));
  if (operation == "load_background_subagent_artifact") return store_outcome_json(p.load_background_subagent_artifact(none));
  if (operation == "expire_background_subagent_retention") return store_outcome_json(p.expire_background_subagent_retention(none, at, 1));
  if (operation == "record_background_subagent_terminal") return store_outcome_json(p.record_background_subagent_terminal({}));
  if (operation == "load_background_subagent") return store_outcome_json(p.load_background_subagent(none));
  if (operation == "list_background_subagents") return store_outcome_json(p.list_background_subagents(none, std::nullopt, 1));
  if (operation == "list_pending_background_subagents") return store_outcome_json(p.list_pending_background_subagents(none, std::nullopt, 1));
  if (operation == "claim_background_subagent_delivery") return store_outcome_json(p.claim_background_subagent_delivery(none, {}));
  if (operation == "acknowledge_background_subagent_delivery") return store_outcome_json(p.acknowledge_background_subagent_delivery(none, none));
  if (operation == "release_background_subagent_delivery") return store_outcome_json(p.release_background_subagent_delivery(none, none, std::nullopt));
  if (operation == "acquire_background_subagent_continuation") return store_outcome_json(p.acquire_background_subagent_continuation({}));
  if (operation == "reconcile_background_subagents") return store_outcome_json(p.reconcile_background_subagents(none, at));
  throw std::invalid_argument("unknown session store operation: " + operation);
}

base::Json store_error_json(const session::SessionStoreError& error) {
  return {{"kind", store_kind_name(error.kind())}, {"message", error.display()}};
}

// The store is any value the runtime would take as its session store.
constexpr auto kSessionStoreCall =
    signature("session_store_call", arg<Ref>("store"), arg<std::string>("operation"), arg<Ref>("arguments", none),
              arg<std::optional<std::uint64_t>>("abandon_after_ms", none), arg<bool>("unstarted", false));

Ref session_store_call(Call call, Ref store_value, std::string operation, Ref arguments,
                       std::optional<std::uint64_t> abandon_after_ms, bool unstarted) {
  auto args = arguments.get() == Py_None ? std::optional(base::Json::object())
                                         : conversion::py_to_json(call.state, arguments.get());
  if (!args) return nullptr;
  auto store = store::extract_session_store_value(call.state, store_value.get());
  if (!store) return nullptr;
  StoreJsonTask task = start_store_operation(*store, operation, *args);
  if (unstarted) {
    return Ref::steal(
        bridge::spawn_py_future(call.state, drop_probe_operation(std::move(store), std::move(task)), json_result_to_py));
  }
  return Ref::steal(bridge::spawn_py_future(
      call.state, run_probe_operation(std::move(store), std::move(task), abandon_after_ms, store_error_json),
      json_result_to_py));
}

// Handles `extract_store` keeps, as a runtime would; the lock guards it.
std::vector<std::shared_ptr<void>>& kept_store_handles() {
  static auto* handles = new std::vector<std::shared_ptr<void>>();
  return *handles;
}

constexpr auto kExtractStore =
    signature("extract_store", arg<std::string>("kind"), arg<Ref>("value", none), arg<bool>("keep", false));

// Extracts `value` as the runtime's "session_store", "stream_archive" or "replay_event_log" and
// names the native class behind the handle (None for no handle); `keep` holds the handle until
// `release_kept_stores`.
Ref extract_store(Call call, std::string kind, Ref value, bool keep) {
  std::shared_ptr<void> handle;
  std::string_view name;
  if (kind == "session_store") {
    std::shared_ptr<session::SessionStore> store;
    if (!store::extract_session_store(call.state, value.get(), store)) return nullptr;
    if (dynamic_cast<const storage::SqliteSessionStore*>(store.get())) name = "SqliteSessionStore";
    if (dynamic_cast<const store::PythonSessionStore*>(store.get())) name = "PythonSessionStore";
    handle = std::move(store);
  } else if (kind == "stream_archive") {
    std::shared_ptr<stream::StreamArchive> archive;
    if (!store::extract_stream_archive(call.state, value.get(), archive)) return nullptr;
    if (dynamic_cast<const storage::SqliteStreamArchive*>(archive.get())) name = "SqliteStreamArchive";
    handle = std::move(archive);
  } else if (kind == "replay_event_log") {
    std::shared_ptr<stream::ReplayEventLog> log;
    if (!store::extract_replay_event_log(call.state, value.get(), log)) return nullptr;
    if (dynamic_cast<const storage::SqliteReplayEventLog*>(log.get())) name = "SqliteReplayEventLog";
    handle = std::move(log);
  } else {
    return raise(PyExc_ValueError, "unknown store kind: {}", kind);
  }
  if (!handle) return Ref::borrow(Py_None);
  if (keep) kept_store_handles().push_back(std::move(handle));
  return new_str(name);
}

constexpr auto kReleaseKeptStores = signature("release_kept_stores");

Ref release_kept_stores(Call) {
  // Dropping a handle may run Python code (the last reference to a store object); the list is
  // emptied first.
  auto released = std::exchange(kept_store_handles(), {});
  released.clear();
  return Ref::borrow(Py_None);
}

constexpr auto kStoreRecordSamples = signature("store_record_samples");

// Records as the native writers give them, for stores in tests to hand back.
Ref store_record_samples(Call) {
  context::AgentCheckpoint checkpoint;
  checkpoint.checkpoint_id = core::CheckpointId("checkpoint_1");
  checkpoint.run_id = core::RunId("r1");
  stream::AgentStreamRecord record;
  record.sequence = 1;
  base::Json samples{
      {"checkpoint", base::to_json(checkpoint)},
      {"stream_record", base::to_json(record)},
      {"approval", base::to_json(session::ApprovalRecord{})},
      {"deferred_tool", base::to_json(session::DeferredToolRecord{})},
      {"claim", base::to_json(session::HitlResumeClaim{})},
      {"cursor", base::to_json(session::StreamCursorRef{})},
      {"environment_state", base::to_json(session::EnvironmentStateRef{})},
      {"context_state", base::to_json(context::ResumableState{})},
      {"evidence_commit", base::to_json(session::RunEvidenceCommit{})},
      {"publication", base::to_json(session::PendingStreamPublication{})},
      {"resume_snapshot", base::to_json(session::SessionResumeSnapshot{})},
      {"run_trace", base::to_json(session::CompactRunTrace{})},
      {"session_trace", base::to_json(session::CompactSessionTrace{})},
  };
  return conversion::json_to_py(samples);
}

}  // namespace

std::vector<FunctionDef> store_functions() {
  return {
      function<kSessionStoreCall, session_store_call>(
          "Run one session-store operation on what the runtime would take as its session store; resolves to "
          "{'ok': result} or {'error': {'kind', 'message'}}."),
      function<kExtractStore, extract_store>("Extract a store argument as the runtime does and name its native class."),
      function<kReleaseKeptStores, release_kept_stores>("Drop the handles extract_store kept."),
      function<kStoreRecordSamples, store_record_samples>("Records of each kind a session store keeps, as JSON."),
  };
}

}  // namespace quorvantis::python::testing
