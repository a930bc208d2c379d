#pragma once
// One immediate transaction of a store operation. SQLite's write lock is taken at BEGIN, before the
// body's first read, so what the body reads cannot change under it, also from another process.
// The body's own error wins over whatever the rollback reports; a failed COMMIT undoes the body and
// is the operation's error.

#include <type_traits>
#include <utility>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"

namespace quorvantis::storage {

using session::StoreResult;

// BEGIN IMMEDIATE now; ROLLBACK when it goes uncommitted (an error return or an exception
// unwinding), if the connection is still inside a transaction.
class ImmediateTransaction {
 public:
  static StoreResult<ImmediateTransaction> begin(sqlite::Connection& connection);
  ImmediateTransaction(ImmediateTransaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
  ~ImmediateTransaction();

  StoreResult<void> commit();

 private:
  explicit ImmediateTransaction(sqlite::Connection& connection) : connection_(&connection) {}
  sqlite::Connection* connection_;
};

// Runs `body(connection)` in one immediate transaction and commits when it succeeds. The body
// never begins or ends a transaction itself.
template <class F>
auto with_immediate_transaction(sqlite::Connection& connection, F& body)
    -> std::invoke_result_t<F&, sqlite::Connection&> {
  auto transaction = ImmediateTransaction::begin(connection);
  if (!transaction) return base::forward_error(std::move(transaction));
  auto result = body(connection);
  if (!result) return result;
  if (auto committed = transaction->commit(); !committed) return base::forward_error(std::move(committed));
  return result;
}

// `body` as a connection closure that runs inside one immediate transaction.
template <class F>
auto immediate(F body) {
  return [body = std::move(body)](sqlite::Connection& connection) mutable
         -> std::invoke_result_t<F&, sqlite::Connection&> { return with_immediate_transaction(connection, body); };
}

}  // namespace quorvantis::storage
