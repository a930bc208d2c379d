#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Test doubles for tests over a real store: a session store, a stream archive and a replay event
// log that delegate every operation to a real one (the SQLite store, say), log each call in order
// with its key arguments, and on a rule fail the n-th call of an operation with a chosen error or
// hold it until the test releases it. Tests run on the real store and inject a failure only where
// they provoke one.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe/enum_to_string.hpp>

#include "quorvantis/async/event.hpp"
#include "quorvantis/session/store/forwarding_store.hpp"
#include "quorvantis/stream/in_memory_replay_log.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::session::test_support {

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
  // One call of `op` on `target`: logged with its key arguments, held or failed by its rule, else
  // passed on. The arguments taken by value live in this frame until the call is done.
  template <class Target, class R, class Role, class... P>
  boost::asio::awaitable<R> relay(Target& target, std::string_view operation,
                                  boost::asio::awaitable<R> (Role::*op)(P...), std::type_identity_t<P>... args) {
    auto entry = enter(operation, {key_text(args)...});
    if (auto injected = co_await admit(std::move(entry))) co_return std::unexpected(std::move(*injected));
    co_return co_await (target.*op)(std::forward<P>(args)...);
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

class RecordingSessionStore final : public session::ForwardingStore<RecordingSessionStore>,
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
    return ForwardingStore::commit_run_evidence(std::move(commit));
  }
  session::StoreFuture<session::RunRecord> commit_run_evidence_fenced(
      const session::RunAdmissionLease& lease, session::RunEvidenceCommit commit) override {
    keep(commit);
    return ForwardingStore::commit_run_evidence_fenced(lease, std::move(commit));
  }

  // Every other operation: logged, held or failed by its rule, else passed to the inner store.
  template <class R, class Role, class... P>
  session::StoreFuture<R> forward(std::string_view operation, session::StoreFuture<R> (Role::*op)(P...),
                                  std::type_identity_t<P>... args) {
    return relay(*inner_, operation, op, std::forward<P>(args)...);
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
    return relay(*inner_, "append_raw_records", &StreamArchive::append_raw_records, session_id, run_id,
                 std::move(records));
  }
  stream::ReplayTask<std::vector<stream::AgentStreamRecord>> replay_raw_after(
      core::SessionId session_id, core::RunId run_id, std::optional<stream::ReplayCursor> cursor) override {
    return relay(*inner_, "replay_raw_after", &StreamArchive::replay_raw_after, std::move(session_id),
                 std::move(run_id), std::move(cursor));
  }
  stream::ReplayTask<void> append_display_messages(stream::ReplayScope scope,
                                                   std::vector<stream::DisplayMessage> messages) override {
    return relay(*inner_, "append_display_messages", &StreamArchive::append_display_messages, std::move(scope),
                 std::move(messages));
  }
  stream::ReplayTask<std::vector<stream::DisplayMessage>> replay_display_after(
      const stream::ReplayScope& scope, std::optional<stream::ReplayCursor> cursor) override {
    return relay(*inner_, "replay_display_after", &StreamArchive::replay_display_after, scope, std::move(cursor));
  }
  stream::ReplayTask<void> append_snapshot(stream::ReplayScope scope, stream::ReplaySnapshot snapshot) override {
    return relay(*inner_, "append_snapshot", &StreamArchive::append_snapshot, std::move(scope),
                 std::move(snapshot));
  }
  stream::ReplayTask<std::optional<stream::ReplaySnapshot>> latest_snapshot(const stream::ReplayScope& scope) override {
    return relay(*inner_, "latest_snapshot", &StreamArchive::latest_snapshot, scope);
  }
  stream::ReplayTask<std::optional<std::pair<stream::ReplayCursor, stream::ReplayCursor>>> cursor_range(
      const stream::ReplayScope& scope) override {
    return relay(*inner_, "cursor_range", &StreamArchive::cursor_range, scope);
  }

 private:
  std::shared_ptr<stream::StreamArchive> inner_;
};

class RecordingReplayEventLog final : public stream::ReplayEventLog, public CallRules<stream::ReplayError> {
 public:
  explicit RecordingReplayEventLog(std::shared_ptr<stream::ReplayEventLog> inner) : inner_(std::move(inner)) {}

  stream::ReplayTask<void> append(stream::ReplayScope scope, stream::ReplayEvent event) override {
    return relay(*inner_, "append", &ReplayEventLog::append, std::move(scope), std::move(event));
  }
  stream::ReplayTask<std::vector<stream::ReplayEvent>> replay_after(const stream::ReplayScope& scope,
                                                                    std::optional<stream::ReplayCursor> cursor,
                                                                    std::optional<std::size_t> limit) override {
    return relay(*inner_, "replay_after", &ReplayEventLog::replay_after, scope, std::move(cursor), limit);
  }
  stream::ReplayTask<stream::ReplaySubscription> subscribe(stream::ReplayScope scope,
                                                           std::optional<stream::ReplayCursor> cursor) override {
    return relay(*inner_, "subscribe", &ReplayEventLog::subscribe, std::move(scope), std::move(cursor));
  }
  stream::ReplayTask<stream::ReplaySnapshot> compact_snapshot(const stream::ReplayScope& scope) override {
    return relay(*inner_, "compact_snapshot", &ReplayEventLog::compact_snapshot, scope);
  }

 private:
  std::shared_ptr<stream::ReplayEventLog> inner_;
};

}  // namespace quorvantis::session::test_support
