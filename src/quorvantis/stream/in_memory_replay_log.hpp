#pragma once
// The replay event log kept in process memory, with live delivery to subscribers over one
// broadcast channel per log. The SQLite replay log keeps one beside it for its live subscribers.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quorvantis/async/broadcast.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::stream {

inline constexpr std::size_t kReplayBroadcastCapacity = 256;

// What `subscribe` hands out: the events to catch up on, in front of the live channel.
class ReplaySubscription {
 public:
  // Detached: no backlog, a closed receiver.
  ReplaySubscription() = default;
  ReplaySubscription(ReplayScope scope, std::optional<ReplayCursor> cursor,
                     async::BroadcastReceiver<ReplayEvent> receiver,
                     std::shared_ptr<ReplayCatchupSource> catchup_source);

  ReplayScope scope;
  // Events of `scope` after `cursor`, ascending, without repeated sequences.
  std::deque<ReplayEvent> backlog;
  std::optional<ReplayCursor> cursor;
  // Every scope's new events; opened before the backlog was read, so its first events may repeat
  // the backlog's last ones.
  async::BroadcastReceiver<ReplayEvent> receiver;
  std::shared_ptr<ReplayCatchupSource> catchup_source;
  bool backlog_initialized = false;

  // Merges `events` in front of the backlog: other scopes and positions at or before the cursor
  // are dropped, and for a repeated sequence the first one met (the given events first) is kept.
  void prepend_backlog(std::vector<ReplayEvent> events);
  void initialize_backlog(std::vector<ReplayEvent> events);
  void set_catchup_source(std::shared_ptr<ReplayCatchupSource> source);

  // The next event of the scope in ascending order: the backlog first, then live events past the
  // last one handed out. When the receiver lagged, the missed events are fetched again from the
  // catch-up source. Empty once the log is gone and everything was handed out. The log offers
  // events in the order it stored them, so only a late append (a position below one already
  // stored) can arrive below the last position handed out; it is not delivered live (replay it
  // from a cursor).
  ReplayTask<std::optional<ReplayEvent>> next();

 private:
  std::optional<std::uint64_t> delivered_;
};

class InMemoryReplayEventLog final : public ReplayEventLog, public ReplayCatchupSource {
 public:
  InMemoryReplayEventLog();
  // Copies share one log.
  InMemoryReplayEventLog(const InMemoryReplayEventLog&) = default;
  InMemoryReplayEventLog& operator=(const InMemoryReplayEventLog&) = default;

  ReplayTask<void> append(ReplayScope scope, ReplayEvent event) override;
  ReplayTask<std::vector<ReplayEvent>> replay_after(const ReplayScope& scope, std::optional<ReplayCursor> cursor,
                                                    std::optional<std::size_t> limit) override;
  ReplayTask<ReplaySubscription> subscribe(ReplayScope scope, std::optional<ReplayCursor> cursor) override;
  ReplayTask<ReplaySnapshot> compact_snapshot(const ReplayScope& scope) override;
  ReplayTask<std::vector<ReplayEvent>> catch_up_after(const ReplayScope& scope, std::optional<ReplayCursor> cursor,
                                                      std::optional<std::size_t> limit) override;

  // Keeps `snapshot` (valid for `scope` in the `replay_event` family) as the scope's snapshot.
  ReplayResult<void> save_snapshot(ReplayScope scope, ReplaySnapshot snapshot);

  // The synchronous bodies of the operations above.
  ReplayResult<void> append_now(ReplayScope scope, ReplayEvent event);
  ReplayResult<std::vector<ReplayEvent>> replay_after_now(const ReplayScope& scope,
                                                          const std::optional<ReplayCursor>& cursor,
                                                          std::optional<std::size_t> limit) const;
  ReplayResult<ReplaySubscription> subscribe_now(ReplayScope scope, std::optional<ReplayCursor> cursor);

  // Receivers open on the live channel: one per subscription still held.
  std::size_t subscriber_count() const;

 private:
  friend struct InMemoryReplayLogTesting;
  // Runs `body` inside the log's locked section, as the operations do; only the tests' accessor
  // calls it, to see what an exception escaping that section leaves behind.
  void run_locked(const std::function<void()>& body);

  struct Inner;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvantis::stream
