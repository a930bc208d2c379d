#pragma once
// The store's durable host events: publications enqueued, materialized into events, replayed and fenced.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quorvantis/session/host_events.hpp"
#include "quorvantis/session/store/future.hpp"

namespace quorvantis::session {

class HostEventStore {
 public:
  virtual ~HostEventStore() = default;

  virtual StoreFuture<void> enqueue_host_event_publications(std::vector<PendingHostEventPublication> publications) = 0;
  virtual StoreFuture<std::vector<PendingHostEventPublication>> pending_host_event_publications(std::size_t limit) = 0;
  virtual StoreFuture<std::vector<DurableHostEventRecord>> materialize_host_event_publications(std::size_t limit) = 0;
  virtual StoreFuture<DurableHostEventPage> replay_host_events(DurableHostEventQuery query) = 0;
  virtual StoreFuture<std::optional<std::uint64_t>> host_event_fence(
      const DurableHostEventScope& scope, const std::vector<DurableHostEventClass>& classes) = 0;
};

}  // namespace quorvantis::session
