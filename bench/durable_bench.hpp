#pragma once
// What the durable-store benches share: the connection of a store, for tracing and replaying
// beside it.

#include <sqlite3.h>

#include <stdexcept>

#include "quorvantis/storage/store/session_store.hpp"

namespace durable_bench {

// The store's connection handle; only touched while no operation runs.
inline sqlite3* raw_handle(const quorvantis::storage::SqliteSessionStore& store) {
  auto guard = store.lock();
  if (!guard) throw std::runtime_error(guard.error().display());
  return (**guard).handle();
}

}  // namespace durable_bench
