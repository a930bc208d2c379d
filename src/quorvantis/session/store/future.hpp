#pragma once
// What every operation of a session store returns: an awaitable store result.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/session/store_error.hpp"

namespace quorvantis::session {

template <class T>
using StoreFuture = boost::asio::awaitable<StoreResult<T>>;

// The answer of an operation a store does not offer: completes at once without touching anything.
template <class T>
StoreFuture<T> unsupported_operation() {
  co_return std::unexpected(SessionStoreError::unsupported());
}

}  // namespace quorvantis::session
