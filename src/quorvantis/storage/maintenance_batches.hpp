#pragma once
// The maintenance passes of the store (the expired-admission sweep, background reconciliation and
// retention expiry) read and change their items in batches of `maintenance_batch()` items, each in
// a short transaction of its own, with a pause between two batches of changes: a heartbeat or any
// other write, from this store or from another process, then waits for at most one batch instead
// of the whole pass. A pass judges each item again inside the batch that changes it, so with
// nothing else writing it ends as one transaction over everything would. Each item's change is
// complete in itself: a failure rolls back the batch it happened in, the batches before it stand,
// and the next pass goes on from there. Batches are counted, not timed, so where a pass stops
// depends on the data alone.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvantis/async/sleep.hpp"
#include "quorvantis/storage/session_store.hpp"

namespace quorvantis::storage {

// The time a pass leaves the database free between two batches of changes: longer than the
// longest retry interval of a waiting writer (sqlite::Connection::set_busy_timeout), so a writer
// that a batch kept out finds it free and goes first.
inline constexpr std::chrono::microseconds kMaintenanceHandoff{2 * sqlite::kBusyRetryCap};

// What `change(connection, item)` gives for an item it changed.
template <class Item, class Change>
using MaintenanceOutput =
    typename std::invoke_result_t<Change&, sqlite::Connection&, const Item&>::value_type::value_type;

// Runs `change(connection, item)` over `items` in order, in batches of the store's maintenance
// batch, each batch in one immediate transaction. `change` judges the item as it now stands and
// gives its output when it changed it, none when it left it as it was. The outputs, in item
// order, or the first failure.
template <class Item, class Change>
StoreFuture<std::vector<MaintenanceOutput<Item, Change>>> change_in_batches(SqliteSessionStore store,
                                                                             std::vector<Item> items, Change change) {
  using Output = MaintenanceOutput<Item, Change>;
  std::vector<Output> changed;
  const std::size_t size = store.maintenance_batch();
  for (std::size_t first = 0; first < items.size(); first += size) {
    if (first > 0) co_await async::sleep_for(kMaintenanceHandoff);
    const auto begin = items.begin() + static_cast<std::ptrdiff_t>(first);
    const auto end = items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), first + size));
    auto work = immediate([batch = std::vector<Item>(std::make_move_iterator(begin), std::make_move_iterator(end)),
                           change](sqlite::Connection& connection) mutable -> StoreResult<std::vector<Output>> {
      std::vector<Output> out;
      for (const auto& item : batch) {
        auto done = change(connection, item);
        if (!done) return std::unexpected(std::move(done.error()));
        if (*done) out.push_back(std::move(**done));
      }
      return out;
    });
    auto done = co_await store.run_locked(std::move(work));
    if (!done) co_return std::unexpected(std::move(done.error()));
    std::move(done->begin(), done->end(), std::back_inserter(changed));
  }
  co_return changed;
}

}  // namespace quorvantis::storage
