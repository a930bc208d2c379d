#include "quorvantis/stream/in_memory_replay_log.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"

namespace quorvantis::stream {

namespace {

bool before(const ReplayEvent& event, std::uint64_t sequence) { return event.sequence < sequence; }

}  // namespace

struct InMemoryReplayEventLog::Inner {
  // Each scope's events ascending by sequence, one per sequence. Nothing is ever removed.
  std::map<ReplayScope, std::vector<ReplayEvent>> events;
  std::map<ReplayScope, ReplaySnapshot> snapshots;
};

struct InMemoryReplayEventLog::Shared {
  std::mutex mutex;
  // Set when an exception left a locked section: the state may be half-changed, so every later
  // operation refuses to touch it.
  bool poisoned = false;
  Inner inner;
  async::BroadcastSender<ReplayEvent> sender = async::broadcast_channel<ReplayEvent>(kReplayBroadcastCapacity);

  template <class F>
  auto locked(F&& body) -> decltype(body(inner)) {
    std::lock_guard lock(mutex);
    if (poisoned) return std::unexpected(ReplayError::poisoned_lock());
    try {
      return body(inner);
    } catch (...) {
      poisoned = true;
      throw;
    }
  }
};

InMemoryReplayEventLog::InMemoryReplayEventLog() : shared_(std::make_shared<Shared>()) {}

ReplayResult<void> InMemoryReplayEventLog::append_now(ReplayScope scope, ReplayEvent event) {
  event.scope = std::move(scope);
  return shared_->locked([&](Inner& inner) -> ReplayResult<void> {
    auto& list = inner.events[event.scope];
    // In-order appends land at the end; a late one is inserted at its place, keeping the list
    // sorted without re-sorting it.
    const auto at = list.empty() || list.back().sequence < event.sequence
                        ? list.end()
                        : std::lower_bound(list.begin(), list.end(), event.sequence, before);
    if (at != list.end() && at->sequence == event.sequence) {
      if (*at == event) return {};
      return std::unexpected(ReplayError::failed(
          fmt::format("replay event conflict for scope {} at sequence {}", event.scope, event.sequence)));
    }
    list.insert(at, event);
    // Offered before the lock is released, so the channel carries events in the order they were
    // stored: two writers of one scope cannot hand a subscriber the later position first. Sending
    // never waits; no subscriber is not an error.
    shared_->sender.send(std::move(event));
    return {};
  });
}

ReplayResult<std::vector<ReplayEvent>> InMemoryReplayEventLog::replay_after_now(
    const ReplayScope& scope, const std::optional<ReplayCursor>& cursor, std::optional<std::size_t> limit) const {
  if (cursor) {
    if (auto valid = cursor->validate(ReplayCursorFamily::replay_event, scope); !valid) {
      return base::forward_error(std::move(valid));
    }
  }
  const std::uint64_t threshold =
      !cursor ? 0
      : cursor->sequence == std::numeric_limits<std::uint64_t>::max() ? cursor->sequence
                                                                        : cursor->sequence + 1;
  return shared_->locked([&](Inner& inner) -> ReplayResult<std::vector<ReplayEvent>> {
    std::vector<ReplayEvent> out;
    const auto found = inner.events.find(scope);
    if (found == inner.events.end()) return out;
    const auto& list = found->second;
    // Only the events past the threshold are copied.
    auto first = std::lower_bound(list.begin(), list.end(), threshold, before);
    auto count = static_cast<std::size_t>(std::distance(first, list.end()));
    if (limit) count = std::min(count, *limit);
    out.assign(first, first + static_cast<std::ptrdiff_t>(count));
    return out;
  });
}

ReplayResult<ReplaySubscription> InMemoryReplayEventLog::subscribe_now(ReplayScope scope,
                                                                       std::optional<ReplayCursor> cursor) {
  if (cursor) {
    if (auto valid = cursor->validate(ReplayCursorFamily::replay_event, scope); !valid) {
      return base::forward_error(std::move(valid));
    }
  }
  // The receiver opens before the backlog is read, so nothing appended meanwhile is missed.
  ReplaySubscription subscription(scope, cursor, shared_->sender.subscribe(),
                                  std::make_shared<InMemoryReplayEventLog>(*this));
  auto events = replay_after_now(subscription.scope, subscription.cursor, std::nullopt);
  if (!events) return base::forward_error(std::move(events));
  if (!events->empty()) {
    subscription.prepend_backlog(std::move(*events));
    subscription.backlog_initialized = true;
  }
  return subscription;
}

ReplayResult<void> InMemoryReplayEventLog::save_snapshot(ReplayScope scope, ReplaySnapshot snapshot) {
  if (auto valid = snapshot.validate(ReplayCursorFamily::replay_event, scope); !valid) return valid;
  return shared_->locked([&](Inner& inner) -> ReplayResult<void> {
    inner.snapshots.insert_or_assign(std::move(scope), std::move(snapshot));
    return {};
  });
}

std::size_t InMemoryReplayEventLog::subscriber_count() const { return shared_->sender.receiver_count(); }

void InMemoryReplayEventLog::run_locked(const std::function<void()>& body) {
  auto result = shared_->locked([&](Inner&) -> ReplayResult<void> {
    body();
    return {};
  });
  (void)result;
}

ReplayTask<void> InMemoryReplayEventLog::append(ReplayScope scope, ReplayEvent event) {
  co_return append_now(std::move(scope), std::move(event));
}

ReplayTask<std::vector<ReplayEvent>> InMemoryReplayEventLog::replay_after(const ReplayScope& scope,
                                                                          std::optional<ReplayCursor> cursor,
                                                                          std::optional<std::size_t> limit) {
  co_return replay_after_now(scope, cursor, limit);
}

ReplayTask<std::vector<ReplayEvent>> InMemoryReplayEventLog::catch_up_after(const ReplayScope& scope,
                                                                            std::optional<ReplayCursor> cursor,
                                                                            std::optional<std::size_t> limit) {
  co_return replay_after_now(scope, cursor, limit);
}

ReplayTask<ReplaySubscription> InMemoryReplayEventLog::subscribe(ReplayScope scope,
                                                                 std::optional<ReplayCursor> cursor) {
  co_return subscribe_now(std::move(scope), std::move(cursor));
}

// The log compacts nothing itself: a scope's snapshot is the one last saved for it; without one,
// an empty snapshot whose cursor stands at the scope's last event (none for an empty scope).
ReplayTask<ReplaySnapshot> InMemoryReplayEventLog::compact_snapshot(const ReplayScope& scope) {
  co_return shared_->locked([&](Inner& inner) -> ReplayResult<ReplaySnapshot> {
    if (const auto saved = inner.snapshots.find(scope); saved != inner.snapshots.end()) return saved->second;
    ReplaySnapshot snapshot{.scope = scope};
    if (const auto found = inner.events.find(scope); found != inner.events.end() && !found->second.empty()) {
      snapshot.cursor = ReplayCursor{
          .family = ReplayCursorFamily::replay_event, .scope = scope, .sequence = found->second.back().sequence};
    }
    return snapshot;
  });
}

ReplaySubscription::ReplaySubscription(ReplayScope scope, std::optional<ReplayCursor> cursor,
                                       async::BroadcastReceiver<ReplayEvent> receiver,
                                       std::shared_ptr<ReplayCatchupSource> catchup_source)
    : scope(std::move(scope)),
      cursor(std::move(cursor)),
      receiver(std::move(receiver)),
      catchup_source(std::move(catchup_source)),
      backlog_initialized(this->cursor.has_value()) {}

void ReplaySubscription::prepend_backlog(std::vector<ReplayEvent> events) {
  std::map<std::uint64_t, ReplayEvent> kept;
  const auto keep = [&](ReplayEvent&& event) {
    if (event.scope != scope) return;
    if (cursor && event.sequence <= cursor->sequence) return;
    kept.try_emplace(event.sequence, std::move(event));
  };
  for (auto& event : events) keep(std::move(event));
  for (auto& event : backlog) keep(std::move(event));
  backlog.clear();
  for (auto& [sequence, event] : kept) backlog.push_back(std::move(event));
}

void ReplaySubscription::initialize_backlog(std::vector<ReplayEvent> events) {
  prepend_backlog(std::move(events));
  backlog_initialized = true;
}

void ReplaySubscription::set_catchup_source(std::shared_ptr<ReplayCatchupSource> source) {
  catchup_source = std::move(source);
}

ReplayTask<std::optional<ReplayEvent>> ReplaySubscription::next() {
  for (;;) {
    while (!backlog.empty()) {
      ReplayEvent event = std::move(backlog.front());
      backlog.pop_front();
      if (delivered_ && event.sequence <= *delivered_) continue;
      delivered_ = event.sequence;
      co_return std::optional<ReplayEvent>(std::move(event));
    }
    auto live = co_await receiver.recv();
    if (!live) {
      if (live.error().kind != async::BroadcastRecvError::Kind::lagged) co_return std::optional<ReplayEvent>();
      if (!catchup_source) {
        co_return std::unexpected(ReplayError::failed(fmt::format(
            "replay subscription for scope {} lagged by {} events", scope, live.error().missed)));
      }
      std::optional<ReplayCursor> from = cursor;
      if (delivered_) {
        from = ReplayCursor{.family = ReplayCursorFamily::replay_event, .scope = scope, .sequence = *delivered_};
      }
      auto missed = co_await catchup_source->catch_up_after(scope, from, std::nullopt);
      if (!missed) co_return base::forward_error(std::move(missed));
      prepend_backlog(std::move(*missed));
      continue;
    }
    if (live->scope != scope) continue;
    if (cursor && live->sequence <= cursor->sequence) continue;
    if (delivered_ && live->sequence <= *delivered_) continue;
    delivered_ = live->sequence;
    co_return std::optional<ReplayEvent>(std::move(*live));
  }
}

}  // namespace quorvantis::stream
