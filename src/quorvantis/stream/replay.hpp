#pragma once
// Replay: the ordered per-scope event log that live clients replay and follow, compacted display
// snapshots, and the interfaces storage implements (the cursors into it: replay_cursor.hpp).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/poisonable_mutex.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/stream/display_message.hpp"
#include "quorvantis/stream/replay_cursor.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::stream {

inline constexpr std::string_view kPoisonedLock = base::kPoisonedLockMessage;

template <class T>
using ReplayTask = boost::asio::awaitable<ReplayResult<T>>;

// The compacted display state of a scope.
struct ReplaySnapshot {
  static constexpr std::string_view kSchema = core::schema::kReplaySnapshot;
  static constexpr std::uint32_t kVersion = 1;

  std::optional<ReplayScope> scope{};
  std::uint64_t revision = 0;
  std::optional<ReplayCursor> cursor{};
  std::vector<DisplayMessage> display_messages{};
  base::JsonObject metadata{};

  // The snapshot must name `scope`; its cursor, when it has one, must pass `ReplayCursor::validate`.
  ReplayResult<void> validate(ReplayCursorFamily family, const ReplayScope& scope) const;

  // Snapshots stored before cursors had a family hold display cursors.
  static core::VersionedDecoded<ReplaySnapshot> decode_bare_v0(const base::Json& value);

  friend bool operator==(const ReplaySnapshot& a, const ReplaySnapshot& b);
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = ReplaySnapshot;
    return std::make_tuple(field("scope", &S::scope), field("revision", &S::revision), field("cursor", &S::cursor),
                           field("display_messages", &S::display_messages).defaulted().skip_if_empty(),
                           field("metadata", &S::metadata).defaulted().skip_if_empty());
  }
};

// The environment of a run changed (its keys are camelCase, unlike the other replay records).
struct EnvironmentLifecycleEvent {
  std::string operation_kind{};
  std::string session_id{};
  std::string run_id{};
  std::uint64_t binding_version = 0;
  base::Json environment{};
  std::optional<std::string> operation_id{};
  base::JsonObject extra{};

  friend bool operator==(const EnvironmentLifecycleEvent& a, const EnvironmentLifecycleEvent& b);
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using E = EnvironmentLifecycleEvent;
    return std::make_tuple(field("operationKind", &E::operation_kind), field("sessionId", &E::session_id),
                           field("runId", &E::run_id), field("bindingVersion", &E::binding_version),
                           field("environment", &E::environment), field("operationId", &E::operation_id),
                           field("extra", &E::extra).defaulted().skip_if_empty());
  }
};

// How a stream ended.
struct RunCompletedMarker {
  static constexpr std::string_view kKind = "run_completed";
  bool operator==(const RunCompletedMarker&) const = default;
};
struct RunFailedMarker {
  static constexpr std::string_view kKind = "run_failed";
  std::string code{};
  std::string message{};
  bool operator==(const RunFailedMarker&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("code", &RunFailedMarker::code), field("message", &RunFailedMarker::message));
  }
};
struct RunCancelledMarker {
  static constexpr std::string_view kKind = "run_cancelled";
  std::string reason{};
  bool operator==(const RunCancelledMarker&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("reason", &RunCancelledMarker::reason)); }
};
using StreamTerminalMarker = std::variant<RunCompletedMarker, RunFailedMarker, RunCancelledMarker>;

// The payload kinds of a replay event, each written inside the event's "event" object after its
// "kind" tag.
struct ReplayDisplayMessage {
  static constexpr std::string_view kKind = "display_message";
  std::shared_ptr<const DisplayMessage> message{};
  friend bool operator==(const ReplayDisplayMessage& a, const ReplayDisplayMessage& b);
};
struct ReplayEnvironmentLifecycle {
  static constexpr std::string_view kKind = "environment_lifecycle";
  std::shared_ptr<const EnvironmentLifecycleEvent> event{};
  friend bool operator==(const ReplayEnvironmentLifecycle& a, const ReplayEnvironmentLifecycle& b);
};
// A free-form object whose keys sit beside the tag. Null is written as the bare tag; any other
// non-object value, or an object holding the tag key itself, has no readable form and fails the
// write.
struct ReplayRaw {
  static constexpr std::string_view kKind = "raw";
  base::Json value{};
  friend bool operator==(const ReplayRaw& a, const ReplayRaw& b) { return base::exact_equal(a.value, b.value); }
};
struct ReplaySnapshotEvent {
  static constexpr std::string_view kKind = "snapshot";
  ReplaySnapshot snapshot{};
  bool operator==(const ReplaySnapshotEvent&) const = default;
};
struct ReplayHeartbeat {
  static constexpr std::string_view kKind = "heartbeat";
  bool operator==(const ReplayHeartbeat&) const = default;
};
struct ReplayTerminal {
  static constexpr std::string_view kKind = "terminal";
  StreamTerminalMarker marker{};
  bool operator==(const ReplayTerminal&) const = default;
};

using ReplayEventKind = std::variant<ReplayDisplayMessage, ReplayEnvironmentLifecycle, ReplayRaw,
                                     ReplaySnapshotEvent, ReplayHeartbeat, ReplayTerminal>;

struct ReplayEvent {
  static constexpr std::string_view kSchema = core::schema::kReplayEvent;
  static constexpr std::uint32_t kVersion = 1;

  ReplayScope scope{};
  std::uint64_t sequence = 0;
  base::Timestamp timestamp{};
  ReplayEventKind event{ReplayHeartbeat{}};
  base::JsonObject metadata{};

  // Stamped with the clock's current time, empty metadata.
  static ReplayEvent create(ReplayScope scope, std::uint64_t sequence, ReplayEventKind event,
                            const base::Clock& clock = *base::system_clock());
  // A display message at `sequence`, stamped with the message's own time.
  static ReplayEvent display_at(ReplayScope scope, std::uint64_t sequence, DisplayMessage message);
  // A display message at its own sequence.
  static ReplayEvent display(ReplayScope scope, DisplayMessage message);

  friend bool operator==(const ReplayEvent& a, const ReplayEvent& b);
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using E = ReplayEvent;
    return std::make_tuple(field("scope", &E::scope), field("sequence", &E::sequence),
                           field("timestamp", &E::timestamp), field("event", &E::event),
                           field("metadata", &E::metadata).defaulted().skip_if_empty());
  }
};

class ReplaySubscription;

// Events of a scope after a position, fetched again (a subscription's source of catch-up reads).
class ReplayCatchupSource {
 public:
  virtual ~ReplayCatchupSource() = default;
  // The contract of `ReplayEventLog::replay_after`.
  virtual ReplayTask<std::vector<ReplayEvent>> catch_up_after(const ReplayScope& scope,
                                                              std::optional<ReplayCursor> cursor,
                                                              std::optional<std::size_t> limit) = 0;
};

// The per-scope replay log. Re-appending an identical event at an occupied position succeeds
// without effect; a different one is a conflict.
class ReplayEventLog {
 public:
  virtual ~ReplayEventLog() = default;
  virtual ReplayTask<void> append(ReplayScope scope, ReplayEvent event) = 0;
  // Events after the cursor (family `replay_event`), ascending, at most `limit`.
  virtual ReplayTask<std::vector<ReplayEvent>> replay_after(const ReplayScope& scope,
                                                            std::optional<ReplayCursor> cursor,
                                                            std::optional<std::size_t> limit) = 0;
  virtual ReplayTask<ReplaySubscription> subscribe(ReplayScope scope, std::optional<ReplayCursor> cursor) = 0;
  virtual ReplayTask<ReplaySnapshot> compact_snapshot(const ReplayScope& scope) = 0;
};

// Raw records, display messages and display snapshots of runs.
class StreamArchive {
 public:
  virtual ~StreamArchive() = default;
  virtual ReplayTask<void> append_raw_records(const core::SessionId& session_id, const core::RunId& run_id,
                                              std::vector<AgentStreamRecord> records) = 0;
  // The cursor's family is `raw_runtime`, its scope the run's.
  virtual ReplayTask<std::vector<AgentStreamRecord>> replay_raw_after(core::SessionId session_id,
                                                                      core::RunId run_id,
                                                                      std::optional<ReplayCursor> cursor) = 0;
  virtual ReplayTask<void> append_display_messages(ReplayScope scope, std::vector<DisplayMessage> messages) = 0;
  virtual ReplayTask<std::vector<DisplayMessage>> replay_display_after(const ReplayScope& scope,
                                                                       std::optional<ReplayCursor> cursor) = 0;
  virtual ReplayTask<void> append_snapshot(ReplayScope scope, ReplaySnapshot snapshot) = 0;
  virtual ReplayTask<std::optional<ReplaySnapshot>> latest_snapshot(const ReplayScope& scope) = 0;
  // The first and last display positions of the scope; none when it has no message.
  virtual ReplayTask<std::optional<std::pair<ReplayCursor, ReplayCursor>>> cursor_range(
      const ReplayScope& scope) = 0;
};

}  // namespace quorvantis::stream

namespace quorvantis::base {

// Written by hand: the payload's keys share the object with the tag, and a raw payload can fail.
template <>
struct Codec<stream::ReplayEventKind> {
  static void write(Writer& w, const stream::ReplayEventKind& v);
  static Decoded<stream::ReplayEventKind> read(const Json& json);
};

}  // namespace quorvantis::base

QUORVANTIS_DECLARE_RECORD(quorvantis::stream::ReplaySnapshot);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::EnvironmentLifecycleEvent);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::RunFailedMarker);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::RunCancelledMarker);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::StreamTerminalMarker);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::ReplayEvent);
