#pragma once
// The maintenance passes of the store (the expired-admission sweep, background reconciliation and
// retention expiry) read and change their items in batches of `maintenance_batch()` items, each in
// a short transaction of its own, with a pause between two batches of changes: a heartbeat or any
// other write from another process then waits for at most one batch instead of the whole pass. A
// writer of this process that finds the file locked waits for one item only: the batch ends after
// the item in hand, and the rest of it goes to the next batch. A pass judges each item again
// inside the batch that changes it, so with nothing else writing it ends as one transaction over
// everything would. Each item's change is complete in itself: a failure rolls back the batch it
// happened in, the batches before it stand, and the next pass goes on from there. Batches are
// counted, not timed, so with no other writer where a pass stops depends on the data alone.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvantis/async/sleep.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/store/session_store.hpp"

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
  struct Batch {
    std::vector<Output> changed;
    std::size_t end = 0;  // the first item left for the next batch
  };
  const auto all = std::make_shared<const std::vector<Item>>(std::move(items));
  std::vector<Output> changed;
  const std::size_t size = store.maintenance_batch();
  for (std::size_t first = 0; first < all->size();) {
    if (first > 0) co_await async::sleep_for(kMaintenanceHandoff);
    auto work = immediate([all, first, last = std::min(all->size(), first + size),
                           change](sqlite::Connection& connection) mutable -> StoreResult<Batch> {
      Batch batch;
      const auto waits = connection.lock_waits();
      for (batch.end = first; batch.end < last;) {
        auto done = change(connection, (*all)[batch.end]);
        if (!done) return base::forward_error(std::move(done));
        if (*done) batch.changed.push_back(std::move(**done));
        ++batch.end;
        if (connection.lock_waits() != waits) break;  // a writer of this process waits
      }
      return batch;
    });
    auto done = co_await store.run_locked(std::move(work));
    if (!done) co_return base::forward_error(std::move(done));
    std::move(done->changed.begin(), done->changed.end(), std::back_inserter(changed));
    first = done->end;
  }
  co_return changed;
}

}  // namespace quorvantis::storage
