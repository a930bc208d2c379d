#pragma once
// The awaitable methods a Python store class shares, one row each: its signature, its arguments
// converted on the calling thread (the first failure raises and nothing starts), the store
// operation, and the converter of its result. Every row ends in `spawn_store_call`, which runs the
// operation on the shared runtime with its own reference to the store and hands the outcome to the
// asyncio future: a store error as StateError, a record as a dict with sorted keys.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/store/store_arguments.hpp"
#include "quorvantis/python/type_builder.hpp"
#include "quorvantis/session/store/store.hpp"

namespace quorvantis::python::store {

// How a store class gives its methods the store behind an instance.
using StoreOf = std::shared_ptr<session::SessionStore> (*)(PyObject* self);

namespace detail {

template <typename T>
using StoreValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename Handle>
using HandleTarget = decltype(*std::declval<Handle&>());

// `handle` is a shared pointer the operation keeps alive until it ends; the error of its result
// (a store or a replay error) becomes the StateError of the future. The operation comes
// type-erased, so the coroutine is compiled once per result type rather than once per method.
template <typename T, typename Handle, typename Awaitable>
boost::asio::awaitable<std::expected<StoreValue<T>, PyFutureError>> run_store_call(
    Handle handle, std::move_only_function<Awaitable(HandleTarget<Handle>)> operation) {
  auto result = co_await operation(*handle);
  if (!result) co_return std::unexpected(to_future_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    co_return std::monostate{};
  } else {
    co_return std::move(*result);
  }
}

template <typename T>
Ref store_value_to_py(T&& value) {
  if constexpr (std::same_as<std::remove_cvref_t<T>, std::monostate>) {
    return Ref::borrow(Py_None);
  } else {
    return conversion::serialize_to_py(value);
  }
}

// The default converter, one type for every method, so methods of one result type share the
// delivery of their outcome.
struct StoreValueToPy {
  template <typename T>
  Ref operator()(T&& value) const {
    return store_value_to_py(std::move(value));
  }
};

}  // namespace detail

// Starts `operation(*handle)` (an awaitable of a store or replay result) and returns the future of
// its value, converted by `convert` (by default: None for nothing, else the value's JSON form).
template <typename Handle, typename Operation, typename Convert>
Ref spawn_store_call(Call call, Handle handle, Operation operation, Convert convert) {
  using Awaitable = std::invoke_result_t<Operation&, detail::HandleTarget<Handle>>;
  using Result = typename Awaitable::value_type;
  using T = typename Result::value_type;
  std::move_only_function<Awaitable(detail::HandleTarget<Handle>)> erased = std::move(operation);
  return Ref::steal(bridge::spawn_py_future(
      call.state, detail::run_store_call<T, Handle, Awaitable>(std::move(handle), std::move(erased)),
      std::move(convert)));
}

template <typename Handle, typename Operation>
Ref spawn_store_call(Call call, Handle handle, Operation operation) {
  return spawn_store_call(call, std::move(handle), std::move(operation), detail::StoreValueToPy{});
}

// What the stub says a method reading records resolves to: a record, or a list of them, as dicts.
inline constexpr const char* kRecordFuture = "asyncio.Future[dict[str, Any]]";
inline constexpr const char* kRecordsFuture = "asyncio.Future[list[dict[str, Any]]]";

// The session and run methods of every store class.
template <StoreOf Of>
struct SessionRunMethods {
  using Store = session::SessionStore;

  static constexpr auto kSaveSession = signature("save_session", arg<Ref>("record")).noting_failures();
  static Ref save_session(Call call, Ref record) {
    auto parsed = parse_record<session::SessionRecord>(call.state, record.get(), "session record");
    if (!parsed) return nullptr;
    return spawn_store_call(call, Of(call.self), [record = std::move(*parsed)](Store& store) mutable {
      return store.save_session(std::move(record));
    });
  }

  static constexpr auto kLoadSession =
      signature("load_session", arg<std::string>("session_id")).noting_failures().returns(kRecordFuture);
  static Ref load_session(Call call, std::string session_id) {
    return spawn_store_call(call, Of(call.self), [id = core::SessionId(std::move(session_id))](Store& store) {
      return store.load_session(id);
    });
  }

  static constexpr auto kListSessions =
      signature("list_sessions", arg<Ref>("filter", none)).noting_failures().returns(kRecordsFuture);
  static Ref list_sessions(Call call, Ref filter) {
    auto parsed = parse_session_filter(call.state, filter.get());
    if (!parsed) return nullptr;
    return spawn_store_call(call, Of(call.self), [filter = std::move(*parsed)](Store& store) mutable {
      return store.list_sessions(std::move(filter));
    });
  }

  static constexpr auto kUpdateSessionStatus =
      signature("update_session_status", arg<std::string>("session_id"), arg<std::string>("status")).noting_failures();
  static Ref update_session_status(Call call, std::string session_id, std::string status) {
    auto parsed = parse_json_value<session::SessionStatus>(base::Json(std::move(status)), "session status");
    if (!parsed) return nullptr;
    return spawn_store_call(call, Of(call.self),
                            [id = core::SessionId(std::move(session_id)), status = *parsed](Store& store) {
                              return store.update_session_status(id, status);
                            });
  }

  static constexpr auto kSaveContextState =
      signature("save_context_state", arg<std::string>("session_id"), arg<Ref>("state")).noting_failures();
  static Ref save_context_state(Call call, std::string session_id, Ref state) {
    auto parsed = parse_record<context::ResumableState>(call.state, state.get(), "context state");
    if (!parsed) return nullptr;
    return spawn_store_call(call, Of(call.self),
                            [id = core::SessionId(std::move(session_id)), state = std::move(*parsed)](Store& store) mutable {
                              return store.save_context_state(id, std::move(state));
                            });
  }

  static constexpr auto kSaveEnvironmentState =
      signature("save_environment_state", arg<std::string>("session_id"), arg<Ref>("environment_state"))
          .noting_failures();
  static Ref save_environment_state(Call call, std::string session_id, Ref environment_state) {
    auto parsed = parse_record<session::EnvironmentStateRef>(call.state, environment_state.get(), "environment state");
    if (!parsed) return nullptr;
    return spawn_store_call(call, Of(call.self),
                            [id = core::SessionId(std::move(session_id)), state = std::move(*parsed)](Store& store) mutable {
                              return store.save_environment_state(id, std::move(state));
                            });
  }

  static constexpr auto kAppendRun = signature("append_run", arg<Ref>("record")).noting_failures();
  static Ref append_run(Call call, Ref record) {
    auto parsed = parse_record<session::RunRecord>(call.state, record.get(), "run record");
    if (!parsed) return nullptr;
    return spawn_store_call(call, Of(call.self), [record = std::move(*parsed)](Store& store) mutable {
      return store.append_run(std::move(record));
    });
  }

  static constexpr auto kLoadRun =
      signature("load_run", arg<std::string>("session_id"), arg<std::string>("run_id"))
          .noting_failures()
          .returns(kRecordFuture);
  static Ref load_run(Call call, std::string session_id, std::string run_id) {
    return spawn_store_call(call, Of(call.self),
                            [id = core::SessionId(std::move(session_id)), run = core::RunId(std::move(run_id))](
                                Store& store) { return store.load_run(id, run); });
  }

  static constexpr auto kListRuns =
      signature("list_runs", arg<std::string>("session_id")).noting_failures().returns(kRecordsFuture);
  static Ref list_runs(Call call, std::string session_id) {
    return spawn_store_call(call, Of(call.self), [id = core::SessionId(std::move(session_id))](Store& store) {
      return store.list_runs(id);
    });
  }

  static constexpr auto kListRecentRuns =
      signature("list_recent_runs", arg<std::string>("session_id"), arg<std::uint64_t>("limit")).noting_failures();
  static Ref list_recent_runs(Call call, std::string session_id, std::uint64_t limit) {
    return spawn_store_call(call, Of(call.self), [id = core::SessionId(std::move(session_id)), limit](Store& store) {
      return store.list_recent_runs(id, static_cast<std::size_t>(limit));
    });
  }

  static constexpr auto kListRunPage =
      signature("list_run_page", arg<std::string>("session_id"), arg<std::uint64_t>("limit"),
                arg<std::optional<std::uint64_t>>("before_sequence", none))
          .noting_failures();
  static Ref list_run_page(Call call, std::string session_id, std::uint64_t limit,
                           std::optional<std::uint64_t> before_sequence) {
    auto query = session::RunPageQuery::create(before_sequence, static_cast<std::size_t>(limit));
    if (!query) return to_py_value_error(query.error());
    return spawn_store_call(
        call, Of(call.self),
        [id = core::SessionId(std::move(session_id)), query = *query](Store& store) { return store.list_run_page(id, query); },
        [](session::RunPage&& page) { return conversion::json_to_py(run_page_json(std::move(page))); });
  }

  static constexpr auto kUpdateRunStatus =
      signature("update_run_status", arg<std::string>("session_id"), arg<std::string>("run_id"),
                arg<std::string>("status"), arg<std::optional<std::string>>("output_preview", none))
          .noting_failures();
  static Ref update_run_status(Call call, std::string session_id, std::string run_id, std::string status,
                               std::optional<std::string> output_preview) {
    auto parsed = parse_json_value<session::DurableRunStatus>(base::Json(std::move(status)), "run status");
    if (!parsed) return nullptr;
    return spawn_store_call(call, Of(call.self),
                            [id = core::SessionId(std::move(session_id)), run = core::RunId(std::move(run_id)),
                             status = *parsed, preview = std::move(output_preview)](Store& store) mutable {
                              return store.update_run_status(id, run, status, std::move(preview));
                            });
  }

  static constexpr auto kCompactRunTrace =
      signature("compact_run_trace", arg<std::string>("session_id"), arg<std::string>("run_id")).noting_failures();
  static Ref compact_run_trace(Call call, std::string session_id, std::string run_id) {
    return spawn_store_call(call, Of(call.self),
                            [id = core::SessionId(std::move(session_id)), run = core::RunId(std::move(run_id))](
                                Store& store) { return store.compact_run_trace(id, run); });
  }

  static constexpr auto kCompactSessionTrace =
      signature("compact_session_trace", arg<std::string>("session_id")).noting_failures();
  static Ref compact_session_trace(Call call, std::string session_id) {
    return spawn_store_call(call, Of(call.self), [id = core::SessionId(std::move(session_id))](Store& store) {
      return store.compact_session_trace(id);
    });
  }

  static constexpr auto kResumeSnapshot =
      signature("resume_snapshot", arg<std::string>("session_id"), arg<std::string>("run_id")).noting_failures();
  static Ref resume_snapshot(Call call, std::string session_id, std::string run_id) {
    return spawn_store_call(call, Of(call.self),
                            [id = core::SessionId(std::move(session_id)), run = core::RunId(std::move(run_id))](
                                Store& store) { return store.resume_snapshot(id, run); });
  }

  // The fifteen methods both store classes have, in the order of their table.
  static TypeBuilder& add_to(TypeBuilder& builder) {
    return builder.template method<kSaveSession, save_session>("Save a session record.")
        .template method<kLoadSession, load_session>("Load a session record.")
        .template method<kListSessions, list_sessions>("List session records matching a filter.")
        .template method<kUpdateSessionStatus, update_session_status>("Set a session's status.")
        .template method<kSaveContextState, save_context_state>("Save a session's context state.")
        .template method<kSaveEnvironmentState, save_environment_state>("Save a session's environment state.")
        .template method<kAppendRun, append_run>("Append a run record.")
        .template method<kLoadRun, load_run>("Load a run record.")
        .template method<kListRuns, list_runs>("List a session's runs.")
        .template method<kListRecentRuns, list_recent_runs>("List a session's most recent runs.")
        .template method<kListRunPage, list_run_page>("List one page of a session's runs, newest first.")
        .template method<kUpdateRunStatus, update_run_status>("Set a run's status and output preview.")
        .template method<kCompactRunTrace, compact_run_trace>("Return a run's compact trace.")
        .template method<kCompactSessionTrace, compact_session_trace>("Return a session's compact trace.")
        .template method<kResumeSnapshot, resume_snapshot>("Return what resuming a run needs.");
  }
};

// The checkpoint, stream-record, cursor, approval and deferred-tool methods of every store class.
template <StoreOf Of>
struct SessionRecordMethods {
  using Store = session::SessionStore;

  static constexpr auto kAppendCheckpoint =
      signature("append_checkpoint", arg<std::string>("session_id"), arg<Ref>("checkpoint")).noting_failures();
  static Ref append_checkpoint(Call call, std::string session_id, Ref checkpoint) {
    auto parsed = parse_record<context::AgentCheckpoint>(call.state, checkpoint.get(), "checkpoint");
    if (!parsed) return nullptr;
    return spawn_store_call(call, Of(call.self),
                            [id = core::SessionId(std::move(session_id)), checkpoint = std::move(*parsed)](
                                Store& store) mutable { return store.append_checkpoint(id, std::move(checkpoint)); });
  }

  static constexpr auto kLoadCheckpoints =
      signature("load_checkpoints", arg<std::string>("session_id"), arg<std::string>("run_id"))
          .noting_failures()
          .returns(kRecordsFuture);
  static Ref load_checkpoints(Call call, std::string session_id, std::string run_id) {
    return spawn_store_call(call, Of(call.self),
                            [id = core::SessionId(std::move(session_id)), run = core::RunId(std::move(run_id))](
                                Store& store) { return store.load_checkpoints(id, run); });
  }

  static constexpr auto kAppendStreamRecords =
      signature("append_stream_records", arg<std::string>("session_id"), arg<std::string>("run_id"),
                arg<Ref>("records"))
          .noting_failures();
  static Ref append_stream_records(Call call, std::string session_id, std::string run_id, Ref records) {
    auto parsed = parse_record<std::vector<stream::AgentStreamRecord>>(call.state, records.get(), "stream records");
    if (!parsed) return nullptr;
    return spawn_store_call(call, Of(call.self),
                            [id = core::SessionId(std::move(session_id)), run = core::RunId(std::move(run_id)),
                             records = std::move(*parsed)](Store& store) mutable {
                              return store.append_stream_records(id, run, std::move(records));
                            });
  }

  static constexpr auto kReplayStreamRecords =
      signature("replay_stream_records", arg<std::string>("session_id"), arg<std::string>("run_id"),
                arg<std::optional<std::uint64_t>>("after_sequence", none))
          .noting_failures()
          .returns(kRecordsFuture);
  static Ref replay_stream_records(Call call, std::string session_id, std::string run_id,
                                   std::optional<std::uint64_t> after_sequence) {
    return spawn_store_call(call, Of(call.self),
                            [id = core::SessionId(std::move(session_id)), run = core::RunId(std::move(run_id)),
                             after_sequence](Store& store) {
                              return store.replay_stream_records_after(id, run, after_sequence);
                            });
  }

  static constexpr auto kSaveStreamCursor =
      signature("save_stream_cursor", arg<std::string>("session_id"), arg<std::string>("run_id"), arg<Ref>("cursor"))
          .noting_failures();
  static Ref save_stream_cursor(Call call, std::string session_id, std::string run_id, Ref cursor) {
    auto parsed = parse_record<session::StreamCursorRef>(call.state, cursor.get(), "stream cursor");
    if (!parsed) return nullptr;
    return spawn_store_call(call, Of(call.self),
                            [id = core::SessionId(std::move(session_id)), run = core::RunId(std::move(run_id)),
                             cursor = std::move(*parsed)](Store& store) mutable {
                              return store.save_stream_cursor(id, run, std::move(cursor));
                            });
  }

  static constexpr auto kAppendApproval = signature("append_approval", arg<Ref>("record")).noting_failures();
  static Ref append_approval(Call call, Ref record) {
    auto parsed = parse_record<session::ApprovalRecord>(call.state, record.get(), "approval record");
    if (!parsed) return nullptr;
    return spawn_store_call(call, Of(call.self), [record = std::move(*parsed)](Store& store) mutable {
      return store.append_approval(std::move(record));
    });
  }

  static constexpr auto kLoadApprovals =
      signature("load_approvals", arg<std::string>("session_id"), arg<std::string>("run_id"))
          .noting_failures()
          .returns(kRecordsFuture);
  static Ref load_approvals(Call call, std::string session_id, std::string run_id) {
    return spawn_store_call(call, Of(call.self),
                            [id = core::SessionId(std::move(session_id)), run = core::RunId(std::move(run_id))](
                                Store& store) { return store.load_approvals(id, run); });
  }

  static constexpr auto kAppendDeferredTool = signature("append_deferred_tool", arg<Ref>("record")).noting_failures();
  static Ref append_deferred_tool(Call call, Ref record) {
    auto parsed = parse_record<session::DeferredToolRecord>(call.state, record.get(), "deferred tool record");
    if (!parsed) return nullptr;
    return spawn_store_call(call, Of(call.self), [record = std::move(*parsed)](Store& store) mutable {
      return store.append_deferred_tool(std::move(record));
    });
  }

  static constexpr auto kLoadDeferredTools =
      signature("load_deferred_tools", arg<std::string>("session_id"), arg<std::string>("run_id")).noting_failures();
  static Ref load_deferred_tools(Call call, std::string session_id, std::string run_id) {
    return spawn_store_call(call, Of(call.self),
                            [id = core::SessionId(std::move(session_id)), run = core::RunId(std::move(run_id))](
                                Store& store) { return store.load_deferred_tools(id, run); });
  }

  // The nine methods both store classes have, in the order of their table.
  static TypeBuilder& add_to(TypeBuilder& builder) {
    return builder.template method<kAppendCheckpoint, append_checkpoint>("Append a run's checkpoint.")
        .template method<kLoadCheckpoints, load_checkpoints>("Load a run's checkpoints.")
        .template method<kAppendStreamRecords, append_stream_records>("Append a run's raw stream records.")
        .template method<kReplayStreamRecords, replay_stream_records>("Replay a run's raw stream records.")
        .template method<kSaveStreamCursor, save_stream_cursor>("Save a run's stream cursor.")
        .template method<kAppendApproval, append_approval>("Append or replace an approval record.")
        .template method<kLoadApprovals, load_approvals>("Load a run's approval records.")
        .template method<kAppendDeferredTool, append_deferred_tool>("Append or replace a deferred tool record.")
        .template method<kLoadDeferredTools, load_deferred_tools>("Load a run's deferred tool records.");
  }
};

}  // namespace quorvantis::python::store
