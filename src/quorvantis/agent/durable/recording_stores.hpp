#pragma once
// Test doubles of the durable tests: a session store, a stream archive and a replay event log that
// delegate every operation to a real one (the SQLite store, say), log each call in order with its
// key arguments, and on a rule fail the n-th call of an operation with a chosen error or hold it
// until the test releases it. Tests run on the real store and inject a failure only where they
// provoke one.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe/enum_to_string.hpp>

#include "quorvantis/async/event.hpp"
#include "quorvantis/session/store/store.hpp"
#include "quorvantis/stream/in_memory_replay_log.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::agent::durable::testing {

// The text a call's log line shows of an argument; none for the arguments left out.
inline std::optional<std::string> key_text(const core::SessionId& id) { return id.str(); }
inline std::optional<std::string> key_text(const core::RunId& id) { return id.str(); }
inline std::optional<std::string> key_text(const std::string& text) { return text; }
inline std::optional<std::string> key_text(const stream::ReplayScope& scope) { return scope.str(); }
inline std::optional<std::string> key_text(session::StreamPublicationTarget target) {
  return std::string(boost::describe::enum_to_string(target, "?"));
}
inline std::optional<std::string> key_text(const session::SessionRecord& record) {
  return record.session_id.str();
}
template <class T>
std::optional<std::string> key_text(const T&) {
  return std::nullopt;
}

// The call log and the rules every double keeps: calls are numbered per operation from 1.
template <class Error>
class CallRules {
 public:
  // The n-th call of `operation` fails with `error` without reaching the real object.
  void fail(std::string operation, std::size_t nth, Error error) {
    std::lock_guard lock(mutex_);
    failures_.insert_or_assign({std::move(operation), nth}, std::move(error));
  }
  // The n-th call of `operation` waits until `release` is called with the same operation and n;
  // the returned event is set once that call has arrived.
  async::Event hold(std::string operation, std::size_t nth) {
    std::lock_guard lock(mutex_);
    auto& held = holds_[{std::move(operation), nth}];
    return held.arrived;
  }
  void release(const std::string& operation, std::size_t nth) {
    std::lock_guard lock(mutex_);
    holds_[{operation, nth}].released.set();
  }

  // "operation(key, key)" per call, in call order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Only the operation names, in call order.
  std::vector<std::string> operations() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& call : calls_) names.push_back(call.substr(0, call.find('(')));
    return names;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 protected:
  // What a call meets on entry: its injected failure, and the hold it waits out first.
  struct Entry {
    std::optional<Error> failure;
    std::optional<async::Event> released;
  };
  // Logs the call and finds its rules.
  Entry enter(std::string_view operation, std::vector<std::optional<std::string>> keys) {
    std::optional<Error> failure;
    std::optional<async::Event> released;
    {
      std::lock_guard lock(mutex_);
      std::string line(operation);
      line += '(';
      bool first = true;
      for (auto& key : keys) {
        if (!key) continue;
        if (!first) line += ", ";
        line += *key;
        first = false;
      }
      line += ')';
      calls_.push_back(std::move(line));
      const std::pair<std::string, std::size_t> rule{std::string(operation),
          ++counts_[std::string(operation)]};
      if (const auto found = failures_.find(rule); found != failures_.end()) failure = found->second;
      if (const auto found = holds_.find(rule); found != holds_.end()) {
        found->second.arrived.set();
        released = found->second.released;
      }
    }
    return Entry{std::move(failure), std::move(released)};
  }
  static boost::asio::awaitable<std::optional<Error>> admit(Entry entry) {
    if (entry.released) co_await entry.released->wait();
    co_return std::move(entry.failure);
  }

 private:
  struct Hold {
    async::Event arrived;
    async::Event released;
  };
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, std::size_t, std::less<>> counts_;
  std::map<std::pair<std::string, std::size_t>, Error> failures_;
  std::map<std::pair<std::string, std::size_t>, Hold> holds_;
};

class RecordingSessionStore final : public session::SessionStore,
                                    public CallRules<session::SessionStoreError> {
 public:
  explicit RecordingSessionStore(std::shared_ptr<session::SessionStore> inner) : inner_(std::move(inner)) {}

  // Every evidence commit received, fenced or not, in call order.
  std::vector<session::RunEvidenceCommit> commits() const {
    std::lock_guard lock(commits_mutex_);
    return commits_;
  }

  session::StoreFuture<session::RunRecord> commit_run_evidence(session::RunEvidenceCommit commit) override {
    keep(commit);
    auto entry = enter("commit_run_evidence", {key_text(commit)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->commit_run_evidence(std::move(commit));
  }
  session::StoreFuture<session::RunRecord> commit_run_evidence_fenced(
      const session::RunAdmissionLease& lease, session::RunEvidenceCommit commit) override {
    keep(commit);
    auto entry = enter("commit_run_evidence_fenced", {key_text(lease), key_text(commit)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->commit_run_evidence_fenced(lease, std::move(commit));
  }
  session::StoreFuture<void> append_replay_events_fenced(
      const session::RunAdmissionLease& lease, std::vector<stream::ReplayEvent> events) override {
    auto entry = enter("append_replay_events_fenced", {key_text(lease), key_text(events)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->append_replay_events_fenced(lease, std::move(events));
  }
  session::StoreFuture<void> commit_checkpoint(
      const core::SessionId& session_id, context::AgentCheckpoint checkpoint) override {
    auto entry = enter("commit_checkpoint", {key_text(session_id), key_text(checkpoint)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->commit_checkpoint(session_id, std::move(checkpoint));
  }
  session::StoreFuture<void> commit_checkpoint_fenced(
      const session::RunAdmissionLease& lease, context::AgentCheckpoint checkpoint) override {
    auto entry = enter("commit_checkpoint_fenced", {key_text(lease), key_text(checkpoint)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->commit_checkpoint_fenced(lease, std::move(checkpoint));
  }
  session::StoreFuture<void> claim_hitl_resume(session::HitlResumeClaim claim) override {
    auto entry = enter("claim_hitl_resume", {key_text(claim)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->claim_hitl_resume(std::move(claim));
  }
  session::StoreFuture<void> start_hitl_resume_effect(
      const session::RunAdmissionLease& lease, const core::RunId& run_id,
      const std::string& claim_id) override {
    auto entry = enter("start_hitl_resume_effect", {key_text(lease), key_text(run_id), key_text(claim_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->start_hitl_resume_effect(lease, run_id, claim_id);
  }
  session::StoreFuture<session::HitlResumeAbortOutcome> abort_admitted_hitl_resume(
      const session::RunAdmissionLease& lease, const core::RunId& run_id, const std::string& claim_id,
      const std::string& failure) override {
    auto entry = enter("abort_admitted_hitl_resume", {
        key_text(lease), key_text(run_id), key_text(claim_id), key_text(failure)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->abort_admitted_hitl_resume(lease, run_id, claim_id, failure);
  }
  session::StoreFuture<void> mark_hitl_resume_started(
      const core::SessionId& session_id, const core::RunId& run_id, const std::string& claim_id) override {
    auto entry = enter("mark_hitl_resume_started", {
        key_text(session_id), key_text(run_id), key_text(claim_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->mark_hitl_resume_started(session_id, run_id, claim_id);
  }
  session::StoreFuture<void> release_hitl_resume_claim(
      const core::SessionId& session_id, const core::RunId& run_id, const std::string& claim_id) override {
    auto entry = enter("release_hitl_resume_claim", {
        key_text(session_id), key_text(run_id), key_text(claim_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->release_hitl_resume_claim(session_id, run_id, claim_id);
  }
  session::StoreFuture<std::vector<session::PendingStreamPublication>> pending_stream_publications(
      const core::SessionId& session_id) override {
    auto entry = enter("pending_stream_publications", {key_text(session_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->pending_stream_publications(session_id);
  }
  session::StoreFuture<void> acknowledge_stream_publication(
      const std::string& publication_id, session::StreamPublicationTarget target) override {
    auto entry = enter("acknowledge_stream_publication", {key_text(publication_id), key_text(target)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->acknowledge_stream_publication(publication_id, std::move(target));
  }
  session::StoreFuture<void> enqueue_host_event_publications(
      std::vector<session::PendingHostEventPublication> publications) override {
    auto entry = enter("enqueue_host_event_publications", {key_text(publications)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->enqueue_host_event_publications(std::move(publications));
  }
  session::StoreFuture<std::vector<session::PendingHostEventPublication>> pending_host_event_publications(
      std::size_t limit) override {
    auto entry = enter("pending_host_event_publications", {key_text(limit)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->pending_host_event_publications(std::move(limit));
  }
  session::StoreFuture<std::vector<session::DurableHostEventRecord>> materialize_host_event_publications(
      std::size_t limit) override {
    auto entry = enter("materialize_host_event_publications", {key_text(limit)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->materialize_host_event_publications(std::move(limit));
  }
  session::StoreFuture<session::DurableHostEventPage> replay_host_events(
      session::DurableHostEventQuery query) override {
    auto entry = enter("replay_host_events", {key_text(query)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->replay_host_events(std::move(query));
  }
  session::StoreFuture<std::optional<std::uint64_t>> host_event_fence(
      const session::DurableHostEventScope& scope,
      const std::vector<session::DurableHostEventClass>& classes) override {
    auto entry = enter("host_event_fence", {key_text(scope), key_text(classes)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->host_event_fence(scope, classes);
  }
  session::StoreFuture<session::SessionRecord> create_session_idempotent(
      session::SessionRecord record, const std::string& idempotency_key,
      const std::string& command_fingerprint) override {
    auto entry = enter("create_session_idempotent", {
        key_text(record), key_text(idempotency_key), key_text(command_fingerprint)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->create_session_idempotent(
        std::move(record), idempotency_key, command_fingerprint);
  }
  session::StoreFuture<session::SessionRecord> create_session_idempotent_with_host_events(
      session::SessionRecord record, const std::string& idempotency_key,
      const std::string& command_fingerprint,
      std::vector<session::PendingHostEventPublication> publications) override {
    auto entry = enter("create_session_idempotent_with_host_events", {
        key_text(record), key_text(idempotency_key), key_text(command_fingerprint), key_text(publications)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->create_session_idempotent_with_host_events(
        std::move(record), idempotency_key, command_fingerprint, std::move(publications));
  }
  session::StoreFuture<std::optional<session::SessionRecord>> load_session_mutation_receipt(
      const std::string& namespace_id, const std::string& idempotency_key,
      const std::string& command_fingerprint) override {
    auto entry = enter("load_session_mutation_receipt", {
        key_text(namespace_id), key_text(idempotency_key), key_text(command_fingerprint)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->load_session_mutation_receipt(
        namespace_id, idempotency_key, command_fingerprint);
  }
  session::StoreFuture<session::SessionRecord> update_managed_session(
      session::UpdateManagedSession update, const std::string& command_fingerprint) override {
    auto entry = enter("update_managed_session", {key_text(update), key_text(command_fingerprint)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->update_managed_session(std::move(update), command_fingerprint);
  }
  session::StoreFuture<session::SessionRecord> update_managed_session_with_host_events(
      session::UpdateManagedSession update, const std::string& command_fingerprint,
      std::vector<session::PendingHostEventPublication> publications) override {
    auto entry = enter("update_managed_session_with_host_events", {
        key_text(update), key_text(command_fingerprint), key_text(publications)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->update_managed_session_with_host_events(
        std::move(update), command_fingerprint, std::move(publications));
  }
  session::StoreFuture<session::SessionRecord> acquire_session_deletion_fence(
      const core::SessionId& session_id, std::uint64_t expected_revision, const std::string& fence_id,
      const std::string& requested_by, const std::string& idempotency_key,
      const std::string& command_fingerprint) override {
    auto entry = enter("acquire_session_deletion_fence", {
        key_text(session_id), key_text(expected_revision), key_text(fence_id), key_text(requested_by),
        key_text(idempotency_key), key_text(command_fingerprint)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->acquire_session_deletion_fence(
        session_id, std::move(expected_revision), fence_id, requested_by, idempotency_key,
        command_fingerprint);
  }
  session::StoreFuture<session::SessionRecord> tombstone_session(
      const core::SessionId& session_id, const std::string& fence_id) override {
    auto entry = enter("tombstone_session", {key_text(session_id), key_text(fence_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->tombstone_session(session_id, fence_id);
  }
  session::StoreFuture<session::SessionRecord> tombstone_session_idempotent_with_host_events(
      const core::SessionId& session_id, const std::string& fence_id, const std::string& idempotency_key,
      const std::string& command_fingerprint,
      std::vector<session::PendingHostEventPublication> publications) override {
    auto entry = enter("tombstone_session_idempotent_with_host_events", {
        key_text(session_id), key_text(fence_id), key_text(idempotency_key), key_text(command_fingerprint),
        key_text(publications)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->tombstone_session_idempotent_with_host_events(
        session_id, fence_id, idempotency_key, command_fingerprint, std::move(publications));
  }
  session::StoreFuture<session::SessionContinuationFence> session_continuation_fence(
      const std::string& namespace_id, const core::SessionId& session_id) override {
    auto entry = enter("session_continuation_fence", {key_text(namespace_id), key_text(session_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->session_continuation_fence(namespace_id, session_id);
  }
  session::StoreFuture<session::RunAdmissionReceipt> acquire_run_admission(
      session::AcquireRunAdmission request) override {
    auto entry = enter("acquire_run_admission", {key_text(request)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->acquire_run_admission(std::move(request));
  }
  session::StoreFuture<std::optional<session::RunAdmissionReceipt>> load_run_admission_receipt(
      const std::string& namespace_id, const std::string& idempotency_key,
      const std::string& command_fingerprint) override {
    auto entry = enter("load_run_admission_receipt", {
        key_text(namespace_id), key_text(idempotency_key), key_text(command_fingerprint)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->load_run_admission_receipt(namespace_id, idempotency_key, command_fingerprint);
  }
  session::StoreFuture<session::RunAdmissionLease> heartbeat_run_admission(
      const session::RunAdmissionLease& lease, base::Timestamp lease_expires_at) override {
    auto entry = enter("heartbeat_run_admission", {key_text(lease), key_text(lease_expires_at)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->heartbeat_run_admission(lease, std::move(lease_expires_at));
  }
  session::StoreFuture<void> release_run_admission(const session::RunAdmissionLease& lease) override {
    auto entry = enter("release_run_admission", {key_text(lease)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->release_run_admission(lease);
  }
  session::StoreFuture<session::RunRecord> update_run_status_fenced(
      const session::RunAdmissionLease& lease, session::DurableRunStatus status,
      std::optional<std::string> output_preview) override {
    auto entry = enter("update_run_status_fenced", {
        key_text(lease), key_text(status), key_text(output_preview)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->update_run_status_fenced(lease, std::move(status), std::move(output_preview));
  }
  session::StoreFuture<session::RunRecord> finalize_run_admission(
      const session::RunAdmissionLease& lease, session::RunTerminalProjection projection) override {
    auto entry = enter("finalize_run_admission", {key_text(lease), key_text(projection)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->finalize_run_admission(lease, std::move(projection));
  }
  session::StoreFuture<std::optional<session::RunAdmissionLease>> load_run_admission(
      const session::ManagedSessionTarget& target) override {
    auto entry = enter("load_run_admission", {key_text(target)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->load_run_admission(target);
  }
  session::StoreFuture<std::vector<session::ManagedRunTarget>> reconcile_expired_run_admissions(
      const std::string& namespace_id, base::Timestamp now) override {
    auto entry = enter("reconcile_expired_run_admissions", {key_text(namespace_id), key_text(now)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->reconcile_expired_run_admissions(namespace_id, std::move(now));
  }
  session::StoreFuture<session::DurableRunControlIntent> admit_run_control(
      session::AdmitRunControl command) override {
    auto entry = enter("admit_run_control", {key_text(command)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->admit_run_control(std::move(command));
  }
  session::StoreFuture<std::optional<session::DurableRunControlIntent>> load_run_control_intent(
      const session::ManagedRunTarget& target, const std::string& operation_id) override {
    auto entry = enter("load_run_control_intent", {key_text(target), key_text(operation_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->load_run_control_intent(target, operation_id);
  }
  session::StoreFuture<std::vector<session::DurableRunControlIntent>> list_run_control_intents(
      const session::ManagedRunTarget& target, const std::vector<session::DurableRunControlStatus>& statuses,
      std::size_t limit) override {
    auto entry = enter("list_run_control_intents", {key_text(target), key_text(statuses), key_text(limit)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->list_run_control_intents(target, statuses, std::move(limit));
  }
  session::StoreFuture<session::DurableRunControlIntent> advance_run_control_intent(
      const session::RunAdmissionLease& lease, const std::string& operation_id,
      std::optional<session::DurableRunControlStatus> expected, session::DurableRunControlStatus next,
      base::Timestamp at) override {
    auto entry = enter("advance_run_control_intent", {
        key_text(lease), key_text(operation_id), key_text(expected), key_text(next), key_text(at)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->advance_run_control_intent(
        lease, operation_id, std::move(expected), std::move(next), std::move(at));
  }
  session::StoreFuture<session::DurableRunControlIntent> reconcile_run_control_intent(
      const session::ManagedRunTarget& target, const std::string& operation_id, base::Timestamp at) override {
    auto entry = enter("reconcile_run_control_intent", {
        key_text(target), key_text(operation_id), key_text(at)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->reconcile_run_control_intent(target, operation_id, std::move(at));
  }
  session::StoreFuture<std::optional<session::DurableControlReceipt>> load_control_receipt(
      const session::ManagedRunTarget& target, const std::string& idempotency_key) override {
    auto entry = enter("load_control_receipt", {key_text(target), key_text(idempotency_key)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->load_control_receipt(target, idempotency_key);
  }
  session::StoreFuture<session::DurableControlReceipt> reserve_control_receipt(
      session::DurableControlReceipt receipt) override {
    auto entry = enter("reserve_control_receipt", {key_text(receipt)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->reserve_control_receipt(std::move(receipt));
  }
  session::StoreFuture<session::DurableControlReceipt> update_control_receipt_state(
      const std::string& receipt_id, const std::string& state) override {
    auto entry = enter("update_control_receipt_state", {key_text(receipt_id), key_text(state)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->update_control_receipt_state(receipt_id, state);
  }
  session::StoreFuture<void> drain_background_subagent_operations() override {
    auto entry = enter("drain_background_subagent_operations", {});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->drain_background_subagent_operations();
  }
  session::StoreFuture<session::BackgroundSubagentRecord> record_background_subagent_acceptance(
      session::BackgroundSubagentRecord record) override {
    auto entry = enter("record_background_subagent_acceptance", {key_text(record)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->record_background_subagent_acceptance(std::move(record));
  }
  session::StoreFuture<session::BackgroundSubagentRecord> update_background_subagent_execution(
      session::BackgroundSubagentRecord record) override {
    auto entry = enter("update_background_subagent_execution", {key_text(record)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->update_background_subagent_execution(std::move(record));
  }
  session::StoreFuture<session::BackgroundSubagentRecord> heartbeat_background_subagent(
      const std::string& attempt_id, const std::string& host_instance_id, std::uint64_t fencing_generation,
      base::Timestamp lease_expires_at) override {
    auto entry = enter("heartbeat_background_subagent", {
        key_text(attempt_id), key_text(host_instance_id), key_text(fencing_generation),
        key_text(lease_expires_at)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->heartbeat_background_subagent(
        attempt_id, host_instance_id, std::move(fencing_generation), std::move(lease_expires_at));
  }
  session::StoreFuture<session::BackgroundSubagentRecord> commit_background_subagent_terminal(
      session::BackgroundSubagentTerminalCommit commit) override {
    auto entry = enter("commit_background_subagent_terminal", {key_text(commit)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->commit_background_subagent_terminal(std::move(commit));
  }
  session::StoreFuture<session::BackgroundSubagentArtifact> load_background_subagent_artifact(
      const std::string& artifact_ref) override {
    auto entry = enter("load_background_subagent_artifact", {key_text(artifact_ref)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->load_background_subagent_artifact(artifact_ref);
  }
  session::StoreFuture<std::vector<session::BackgroundSubagentRecord>> expire_background_subagent_retention(
      const std::string& namespace_id, base::Timestamp now, std::size_t limit) override {
    auto entry = enter("expire_background_subagent_retention", {
        key_text(namespace_id), key_text(now), key_text(limit)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->expire_background_subagent_retention(
        namespace_id, std::move(now), std::move(limit));
  }
  session::StoreFuture<session::BackgroundSubagentRecord> record_background_subagent_terminal(
      session::BackgroundSubagentRecord record) override {
    auto entry = enter("record_background_subagent_terminal", {key_text(record)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->record_background_subagent_terminal(std::move(record));
  }
  session::StoreFuture<session::BackgroundSubagentRecord> load_background_subagent(
      const std::string& attempt_id) override {
    auto entry = enter("load_background_subagent", {key_text(attempt_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->load_background_subagent(attempt_id);
  }
  session::StoreFuture<std::vector<session::BackgroundSubagentRecord>> list_background_subagents(
      const std::string& namespace_id, const std::optional<std::string>& parent_session_id,
      std::size_t limit) override {
    auto entry = enter("list_background_subagents", {
        key_text(namespace_id), key_text(parent_session_id), key_text(limit)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->list_background_subagents(namespace_id, parent_session_id, std::move(limit));
  }
  session::StoreFuture<std::vector<session::BackgroundSubagentRecord>> list_pending_background_subagents(
      const std::string& namespace_id, const std::optional<std::string>& parent_session_id,
      std::size_t limit) override {
    auto entry = enter("list_pending_background_subagents", {
        key_text(namespace_id), key_text(parent_session_id), key_text(limit)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->list_pending_background_subagents(
        namespace_id, parent_session_id, std::move(limit));
  }
  session::StoreFuture<session::BackgroundSubagentRecord> claim_background_subagent_delivery(
      const std::string& attempt_id, session::DurableBackgroundSubagentDeliveryClaim claim) override {
    auto entry = enter("claim_background_subagent_delivery", {key_text(attempt_id), key_text(claim)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->claim_background_subagent_delivery(attempt_id, std::move(claim));
  }
  session::StoreFuture<session::BackgroundSubagentRecord> acknowledge_background_subagent_delivery(
      const std::string& attempt_id, const std::string& claim_id) override {
    auto entry = enter("acknowledge_background_subagent_delivery", {
        key_text(attempt_id), key_text(claim_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->acknowledge_background_subagent_delivery(attempt_id, claim_id);
  }
  session::StoreFuture<session::BackgroundSubagentRecord> release_background_subagent_delivery(
      const std::string& attempt_id, const std::string& claim_id,
      std::optional<std::string> release) override {
    auto entry = enter("release_background_subagent_delivery", {
        key_text(attempt_id), key_text(claim_id), key_text(release)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->release_background_subagent_delivery(attempt_id, claim_id, std::move(release));
  }
  session::StoreFuture<session::BackgroundSubagentContinuationReceipt> acquire_background_subagent_continuation(
      session::AcquireBackgroundSubagentContinuation request) override {
    auto entry = enter("acquire_background_subagent_continuation", {key_text(request)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->acquire_background_subagent_continuation(std::move(request));
  }
  session::StoreFuture<std::vector<session::BackgroundSubagentRecord>> reconcile_background_subagents(
      const std::string& namespace_id, base::Timestamp now) override {
    auto entry = enter("reconcile_background_subagents", {key_text(namespace_id), key_text(now)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->reconcile_background_subagents(namespace_id, std::move(now));
  }
  session::StoreFuture<void> save_session(session::SessionRecord record) override {
    auto entry = enter("save_session", {key_text(record)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->save_session(std::move(record));
  }
  session::StoreFuture<session::SessionRecord> load_session(const core::SessionId& session_id) override {
    auto entry = enter("load_session", {key_text(session_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->load_session(session_id);
  }
  session::StoreFuture<std::vector<session::SessionRecord>> list_sessions(
      session::SessionFilter filter) override {
    auto entry = enter("list_sessions", {key_text(filter)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->list_sessions(std::move(filter));
  }
  session::StoreFuture<session::SessionPage> list_session_page(session::SessionPageQuery query) override {
    auto entry = enter("list_session_page", {key_text(query)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->list_session_page(std::move(query));
  }
  session::StoreFuture<void> update_session_status(
      const core::SessionId& session_id, session::SessionStatus status) override {
    auto entry = enter("update_session_status", {key_text(session_id), key_text(status)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->update_session_status(session_id, std::move(status));
  }
  session::StoreFuture<void> save_context_state(
      const core::SessionId& session_id, context::ResumableState state) override {
    auto entry = enter("save_context_state", {key_text(session_id), key_text(state)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->save_context_state(session_id, std::move(state));
  }
  session::StoreFuture<void> save_environment_state(
      const core::SessionId& session_id, session::EnvironmentStateRef environment_state) override {
    auto entry = enter("save_environment_state", {key_text(session_id), key_text(environment_state)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->save_environment_state(session_id, std::move(environment_state));
  }
  session::StoreFuture<void> append_run(session::RunRecord record) override {
    auto entry = enter("append_run", {key_text(record)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->append_run(std::move(record));
  }
  session::StoreFuture<session::RunRecord> load_run(
      const core::SessionId& session_id, const core::RunId& run_id) override {
    auto entry = enter("load_run", {key_text(session_id), key_text(run_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->load_run(session_id, run_id);
  }
  session::StoreFuture<std::vector<session::RunRecord>> list_runs(
      const core::SessionId& session_id) override {
    auto entry = enter("list_runs", {key_text(session_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->list_runs(session_id);
  }
  session::StoreFuture<std::vector<session::RunRecord>> list_recent_runs(
      const core::SessionId& session_id, std::size_t limit) override {
    auto entry = enter("list_recent_runs", {key_text(session_id), key_text(limit)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->list_recent_runs(session_id, std::move(limit));
  }
  session::StoreFuture<session::RunPage> list_run_page(
      const core::SessionId& session_id, const session::RunPageQuery& query) override {
    auto entry = enter("list_run_page", {key_text(session_id), key_text(query)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->list_run_page(session_id, query);
  }
  session::StoreFuture<void> update_run_status(
      const core::SessionId& session_id, const core::RunId& run_id, session::DurableRunStatus status,
      std::optional<std::string> output_preview) override {
    auto entry = enter("update_run_status", {
        key_text(session_id), key_text(run_id), key_text(status), key_text(output_preview)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->update_run_status(
        session_id, run_id, std::move(status), std::move(output_preview));
  }
  session::StoreFuture<void> append_checkpoint(
      const core::SessionId& session_id, context::AgentCheckpoint checkpoint) override {
    auto entry = enter("append_checkpoint", {key_text(session_id), key_text(checkpoint)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->append_checkpoint(session_id, std::move(checkpoint));
  }
  session::StoreFuture<std::vector<context::AgentCheckpoint>> load_checkpoints(
      const core::SessionId& session_id, const core::RunId& run_id) override {
    auto entry = enter("load_checkpoints", {key_text(session_id), key_text(run_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->load_checkpoints(session_id, run_id);
  }
  session::StoreFuture<std::optional<context::AgentCheckpoint>> latest_checkpoint(
      const core::SessionId& session_id, const core::RunId& run_id) override {
    auto entry = enter("latest_checkpoint", {key_text(session_id), key_text(run_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->latest_checkpoint(session_id, run_id);
  }
  session::StoreFuture<void> append_stream_records(
      const core::SessionId& session_id, const core::RunId& run_id,
      std::vector<stream::AgentStreamRecord> records) override {
    auto entry = enter("append_stream_records", {key_text(session_id), key_text(run_id), key_text(records)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->append_stream_records(session_id, run_id, std::move(records));
  }
  session::StoreFuture<std::vector<stream::AgentStreamRecord>> replay_stream_records(
      const core::SessionId& session_id, const core::RunId& run_id) override {
    auto entry = enter("replay_stream_records", {key_text(session_id), key_text(run_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->replay_stream_records(session_id, run_id);
  }
  session::StoreFuture<std::vector<stream::AgentStreamRecord>> replay_stream_records_after(
      const core::SessionId& session_id, const core::RunId& run_id,
      std::optional<std::uint64_t> after_sequence) override {
    auto entry = enter("replay_stream_records_after", {
        key_text(session_id), key_text(run_id), key_text(after_sequence)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->replay_stream_records_after(session_id, run_id, std::move(after_sequence));
  }
  session::StoreFuture<void> save_stream_cursor(
      const core::SessionId& session_id, const core::RunId& run_id,
      session::StreamCursorRef cursor) override {
    auto entry = enter("save_stream_cursor", {key_text(session_id), key_text(run_id), key_text(cursor)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->save_stream_cursor(session_id, run_id, std::move(cursor));
  }
  session::StoreFuture<void> append_approval(session::ApprovalRecord record) override {
    auto entry = enter("append_approval", {key_text(record)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->append_approval(std::move(record));
  }
  session::StoreFuture<std::vector<session::ApprovalRecord>> load_approvals(
      const core::SessionId& session_id, const core::RunId& run_id) override {
    auto entry = enter("load_approvals", {key_text(session_id), key_text(run_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->load_approvals(session_id, run_id);
  }
  session::StoreFuture<void> append_deferred_tool(session::DeferredToolRecord record) override {
    auto entry = enter("append_deferred_tool", {key_text(record)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->append_deferred_tool(std::move(record));
  }
  session::StoreFuture<std::vector<session::DeferredToolRecord>> load_deferred_tools(
      const core::SessionId& session_id, const core::RunId& run_id) override {
    auto entry = enter("load_deferred_tools", {key_text(session_id), key_text(run_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->load_deferred_tools(session_id, run_id);
  }
  session::StoreFuture<session::SessionResumeSnapshot> resume_snapshot(
      const core::SessionId& session_id, const core::RunId& run_id) override {
    auto entry = enter("resume_snapshot", {key_text(session_id), key_text(run_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->resume_snapshot(session_id, run_id);
  }
  session::StoreFuture<session::PreparedContinuation> prepare_continuation(
      const core::SessionId& session_id, const core::RunId& run_id, bool waiting_hitl) override {
    auto entry = enter("prepare_continuation", {
        key_text(session_id), key_text(run_id), key_text(waiting_hitl)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->prepare_continuation(session_id, run_id, std::move(waiting_hitl));
  }
  session::StoreFuture<session::CompactRunTrace> compact_run_trace(
      const core::SessionId& session_id, const core::RunId& run_id) override {
    auto entry = enter("compact_run_trace", {key_text(session_id), key_text(run_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->compact_run_trace(session_id, run_id);
  }
  session::StoreFuture<session::CompactSessionTrace> compact_session_trace(
      const core::SessionId& session_id) override {
    auto entry = enter("compact_session_trace", {key_text(session_id)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->compact_session_trace(session_id);
  }

 private:
  void keep(const session::RunEvidenceCommit& commit) {
    std::lock_guard lock(commits_mutex_);
    commits_.push_back(commit);
  }

  std::shared_ptr<session::SessionStore> inner_;
  mutable std::mutex commits_mutex_;
  std::vector<session::RunEvidenceCommit> commits_;
};

class RecordingStreamArchive final : public stream::StreamArchive, public CallRules<stream::ReplayError> {
 public:
  explicit RecordingStreamArchive(std::shared_ptr<stream::StreamArchive> inner) : inner_(std::move(inner)) {}

  stream::ReplayTask<void> append_raw_records(const core::SessionId& session_id, const core::RunId& run_id,
                                              std::vector<stream::AgentStreamRecord> records) override {
    auto entry = enter("append_raw_records", {key_text(session_id), key_text(run_id)});
    if (auto injected = co_await admit(std::move(entry)))
      co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->append_raw_records(session_id, run_id, std::move(records));
  }
  stream::ReplayTask<std::vector<stream::AgentStreamRecord>> replay_raw_after(
      core::SessionId session_id, core::RunId run_id, std::optional<stream::ReplayCursor> cursor) override {
    auto entry = enter("replay_raw_after", {key_text(session_id), key_text(run_id)});
    if (auto injected = co_await admit(std::move(entry)))
      co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->replay_raw_after(std::move(session_id), std::move(run_id), std::move(cursor));
  }
  stream::ReplayTask<void> append_display_messages(stream::ReplayScope scope,
                                                   std::vector<stream::DisplayMessage> messages) override {
    auto entry = enter("append_display_messages", {key_text(scope)});
    if (auto injected = co_await admit(std::move(entry)))
      co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->append_display_messages(std::move(scope), std::move(messages));
  }
  stream::ReplayTask<std::vector<stream::DisplayMessage>> replay_display_after(
      const stream::ReplayScope& scope, std::optional<stream::ReplayCursor> cursor) override {
    auto entry = enter("replay_display_after", {key_text(scope)});
    if (auto injected = co_await admit(std::move(entry)))
      co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->replay_display_after(scope, std::move(cursor));
  }
  stream::ReplayTask<void> append_snapshot(stream::ReplayScope scope,
                                           stream::ReplaySnapshot snapshot) override {
    auto entry = enter("append_snapshot", {key_text(scope)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->append_snapshot(std::move(scope), std::move(snapshot));
  }
  stream::ReplayTask<std::optional<stream::ReplaySnapshot>> latest_snapshot(const stream::ReplayScope& scope) override {
    auto entry = enter("latest_snapshot", {key_text(scope)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->latest_snapshot(scope);
  }
  stream::ReplayTask<std::optional<std::pair<stream::ReplayCursor, stream::ReplayCursor>>> cursor_range(
      const stream::ReplayScope& scope) override {
    auto entry = enter("cursor_range", {key_text(scope)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->cursor_range(scope);
  }

 private:
  std::shared_ptr<stream::StreamArchive> inner_;
};

class RecordingReplayEventLog final : public stream::ReplayEventLog, public CallRules<stream::ReplayError> {
 public:
  explicit RecordingReplayEventLog(std::shared_ptr<stream::ReplayEventLog> inner) : inner_(std::move(inner)) {}

  stream::ReplayTask<void> append(stream::ReplayScope scope, stream::ReplayEvent event) override {
    auto entry = enter("append", {key_text(scope)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->append(std::move(scope), std::move(event));
  }
  stream::ReplayTask<std::vector<stream::ReplayEvent>> replay_after(const stream::ReplayScope& scope,
                                                                    std::optional<stream::ReplayCursor> cursor,
                                                                    std::optional<std::size_t> limit) override {
    auto entry = enter("replay_after", {key_text(scope)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->replay_after(scope, std::move(cursor), limit);
  }
  stream::ReplayTask<stream::ReplaySubscription> subscribe(stream::ReplayScope scope,
                                                           std::optional<stream::ReplayCursor> cursor) override {
    auto entry = enter("subscribe", {key_text(scope)});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->subscribe(std::move(scope), std::move(cursor));
  }
  stream::ReplayTask<stream::ReplaySnapshot> compact_snapshot(const stream::ReplayScope& scope) override {
    auto entry = enter("compact_snapshot", {key_text(scope)});
    if (auto injected = co_await admit(std::move(entry)))
      co_return std::unexpected(std::move(*injected));
    co_return co_await inner_->compact_snapshot(scope);
  }

 private:
  std::shared_ptr<stream::ReplayEventLog> inner_;
};

}  // namespace quorvantis::agent::durable::testing
