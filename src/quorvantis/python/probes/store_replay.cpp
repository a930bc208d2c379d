// Probes for bench/long_session.py: the statements a SqliteSessionStore's connection runs during
// one turn, captured, and those that wrote (or all of them, reads included) replayed through plain
// sqlite3 calls on a copy of the file made before the turn, each round on the copy as it was; and
// what the store's checkpointer did.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "quorvantis/python/probes/probes_testing.hpp"
#include "quorvantis/python/store/sqlite_session_store.hpp"
#include "quorvantis/storage/sqlite/statement_replay_testing.hpp"
#include "quorvantis/storage/sqlite/wal_checkpointer.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace quorvantis::python::testing {
namespace {

using storage::testing::StatementCapture;
using storage::testing::StatementTrace;

// One trace at a time, for the whole process.
struct Traced {
  std::mutex mutex;
  std::optional<StatementTrace> trace;
  std::optional<StatementCapture> capture;
};

Traced& traced() {
  static Traced state;
  return state;
}

std::shared_ptr<storage::SqliteSessionStore> sqlite_store(Call call, const Ref& value) {
  auto store = std::dynamic_pointer_cast<storage::SqliteSessionStore>(
      store::sqlite_session_store_handle(call.state, value.get()));
  if (!store) raise(PyExc_TypeError, "expected a SqliteSessionStore");
  return store;
}

// Runs `work(connection)` under the store's lock (a RuntimeError when the lock fails); `work`
// returns the probe's result.
template <class F>
Ref with_connection(const storage::SqliteSessionStore& store, F work) {
  auto guard = store.lock();
  if (!guard) return raise(PyExc_RuntimeError, "{}", guard.error().display());
  return work(**guard);
}

constexpr auto kTraceStoreWrites = signature("trace_store_writes", arg<Ref>("store"));
Ref trace_store_writes(Call call, Ref value) {
  auto store = sqlite_store(call, value);
  if (!store) return nullptr;
  return with_connection(*store, [](storage::sqlite::Connection& connection) -> Ref {
    auto& state = traced();
    const std::lock_guard lock(state.mutex);
    state.trace.reset();
    state.capture.reset();
    state.trace.emplace(connection.handle(), /*keep_reads=*/true);
    return Ref::borrow(Py_None);
  });
}

constexpr auto kFinishStoreTrace = signature("finish_store_trace", arg<Ref>("store"));
Ref finish_store_trace(Call call, Ref value) {
  auto store = sqlite_store(call, value);
  if (!store) return nullptr;
  return with_connection(*store, [](storage::sqlite::Connection&) -> Ref {
    auto& state = traced();
    const std::lock_guard lock(state.mutex);
    if (!state.trace) return raise(PyExc_RuntimeError, "no trace is running");
    state.capture = state.trace->finish();
    state.trace.reset();
    const auto& capture = *state.capture;
    return json_result_to_py(base::Json{{"statements", capture.statements},
                                        {"write_statements", capture.write_statements},
                                        {"transactions", capture.transactions},
                                        {"changes", capture.changes},
                                        {"write_bytes", capture.write_bytes()}});
  });
}

constexpr auto kCopyStoreFile = signature("copy_store_file", arg<Ref>("store"), arg<std::string>("path"));
Ref copy_store_file(Call call, Ref value, std::string path) {
  auto store = sqlite_store(call, value);
  if (!store) return nullptr;
  return with_connection(*store, [&](storage::sqlite::Connection& connection) -> Ref {
    if (auto copied = connection.execute("VACUUM INTO ?1", std::string_view(path)); !copied) {
      return raise(PyExc_RuntimeError, "{}", copied.error().display());
    }
    return Ref::borrow(Py_None);
  });
}

// The seconds of each round of the traced writes, or with `with_reads` of every traced statement.
Ref replay_rounds(const std::string& path, std::uint64_t rounds, bool with_reads) {
  auto& state = traced();
  const std::lock_guard lock(state.mutex);
  if (!state.capture) return raise(PyExc_RuntimeError, "no finished trace");
  base::Json seconds = base::Json::array();
  try {
    for (double taken : storage::testing::replay_each_round_discarded(path, *state.capture, static_cast<int>(rounds),
                                                                      with_reads))
      seconds.push_back(taken);
  } catch (const std::exception& error) {
    return raise(PyExc_RuntimeError, "{}", error.what());
  }
  return json_result_to_py(std::move(seconds));
}

constexpr auto kReplayStoreWrites =
    signature("replay_store_writes", arg<std::string>("path"), arg<std::uint64_t>("rounds"));
Ref replay_store_writes(Call, std::string path, std::uint64_t rounds) { return replay_rounds(path, rounds, false); }

constexpr auto kReplayStoreStatements =
    signature("replay_store_statements", arg<std::string>("path"), arg<std::uint64_t>("rounds"));
Ref replay_store_statements(Call, std::string path, std::uint64_t rounds) {
  return replay_rounds(path, rounds, true);
}

constexpr auto kStoreCheckpoints = signature("store_checkpoints", arg<Ref>("store"));
Ref store_checkpoints(Call call, Ref value) {
  auto store = sqlite_store(call, value);
  if (!store) return nullptr;
  return with_connection(*store, [](storage::sqlite::Connection& connection) -> Ref {
    const auto* checkpointer = connection.checkpointer();
    if (!checkpointer) return Ref::borrow(Py_None);
    const auto counts = checkpointer->counts();
    return json_result_to_py(base::Json{
        {"passes", counts.passes}, {"restarts", counts.restarts}, {"commit_waits", counts.commit_waits}});
  });
}

}  // namespace

std::vector<FunctionDef> store_replay_functions() {
  return {
      function<kTraceStoreWrites, trace_store_writes>("Trace what a SqliteSessionStore's connection runs."),
      function<kFinishStoreTrace, finish_store_trace>("End the trace; its counts as a dict."),
      function<kCopyStoreFile, copy_store_file>("Copy a SqliteSessionStore's file to a new file (VACUUM INTO)."),
      function<kReplayStoreWrites, replay_store_writes>(
          "Replay the traced writes on the file at path, rounds times, each on the file as it was; the seconds of each round."),
      function<kReplayStoreStatements, replay_store_statements>(
          "Replay every traced statement, reads included, on the file at path, rounds times, each on the file as it was; the seconds of each round."),
      function<kStoreCheckpoints, store_checkpoints>("What a SqliteSessionStore's log checkpointer did so far."),
  };
}

}  // namespace quorvantis::python::testing
